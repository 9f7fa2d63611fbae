// A device's timeline: the window and the cursor of a page, read from the request and checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard {

// `around` reads this long either side of its instant; no window at all, the last day.
inline constexpr std::chrono::hours kAroundHalfSpan{1};
inline constexpr std::chrono::hours kDefaultTimelineSpan{24};
// A longer window is refused: the pages are cheap, but no operator reads a month of one device
// page by page, and a typo in a year should not look like an empty timeline.
inline constexpr std::chrono::hours kMaxTimelineSpan{24 * 31};
inline constexpr int64_t kDefaultTimelinePageSize = 50;
inline constexpr int64_t kMaxTimelinePageSize = 100;

// The last row of a page: the next page starts below it, newest first.
struct TimelinePos {
  pkg::timex::Instant at;
  uint64_t id = 0;
};

// The window [lo, hi] (both at whole milliseconds, as received_at is kept) and where in it a page starts.
struct TimelineQuery {
  pkg::timex::Instant lo;
  pkg::timex::Instant hi;
  std::optional<TimelinePos> after;
  int64_t page_size = kDefaultTimelinePageSize;
};

// The query texts as the request gave them (empty when absent).
struct TimelineParams {
  std::string around, from, to, cursor;
  int64_t page_size = kDefaultTimelinePageSize;
};

// The tag that makes a cursor tamper-evident (pkg::auth::JWT::Tag in the server).
using CursorTag = std::function<std::string(std::string_view data)>;

// Reads the window (around; or from and to; or neither: the last kDefaultTimelineSpan up to
// `now`) and the cursor of `device`'s page; a cursor goes with the window it was made for, so
// window parameters beside it must name the same one. Errors are of kind invalid with the text
// the client is told. A page size outside 1 to kMaxTimelinePageSize reads as the default.
pkg::errors::Result<TimelineQuery> ParseTimelineQuery(const TimelineParams& p, std::string_view device,
                                                      pkg::timex::Instant now, const CursorTag& tag);

// The opaque cursor of the page after `pos` in `device`'s window [lo, hi].
std::string EncodeCursor(std::string_view device, pkg::timex::Instant lo, pkg::timex::Instant hi, TimelinePos pos,
                         const CursorTag& tag);

}  // namespace internal::dashboard
