// The per-device maxima of the gameplay dashboard (furthest in-game day, highest school level) as
// bucket counts: prebuilt per window start for the sealed days, corrected by the live days' events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/derived/audience.h"
#include "internal/derived/catalogue.h"
#include "internal/derived/window.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"

namespace internal::derived {

// Devices per bucket: years 1 to 10 and 11 (beyond ten years) of the furthest day, levels 1 to
// 10 of the school level; index 0 and the values of no bucket are not counted.
inline constexpr int kOverflowBucket = 12;
using BucketCounts = std::array<int64_t, kOverflowBucket + 1>;

// The bucket of a device's maximum of `stat` (kFurthest or kLevels): 0 for none, kOverflowBucket
// beyond the signed 64-bit range (an error for the request).
int BucketOf(Figure stat, uint64_t value);

// The prebuilt maxima the requests read: sealed days lo to hi (day strings), all of one build.
struct MaximaBuild {
  int64_t build = 0;
  std::string lo, hi;
};
pkg::errors::Result<std::optional<MaximaBuild>> CurrentMaxima(pkg::mysql::DB& db);

// The bucket counts of `stat` over the devices' maxima of the events received since `since` (a
// start of day), with the audience and version filters of the defining statement: the build's
// counts for the window's days it covers, and every device with values on the other days (sealed
// sums of days and hours as `plan` has them, live events otherwise) moved to the bucket of its
// maximum over both. A build with a day not sealable at `now` is not used, nor for the days up to
// the last one `plan` does not read from the sealed sums (one marked dirty).
pkg::errors::Result<BucketCounts> WindowMaxima(pkg::mysql::DB& db, Figure stat, const Scope& scope,
                                               pkg::timex::Instant since,
                                               pkg::timex::Instant now, const std::optional<MaximaBuild>& build,
                                               const WindowPlan& plan);

// Builds the maxima anew from the sealed sums when the sealed days changed since the last build
// (or always with `force`), under the seal lease; readers switch to it in one row.
pkg::errors::Error RefreshMaxima(pkg::mysql::DB& db, std::stop_token stop = {}, bool force = false);

// With the seal lease held, before the sums of the days before `cutoff_day` go: the build then
// starts at the cutoff (its figures for later window starts do not depend on earlier days).
pkg::errors::Error ClipMaxima(pkg::mysql::DB& db, const std::string& cutoff_day,
                              const std::vector<pkg::mysql::Value>& held);

}  // namespace internal::derived
