// Fuzzes the device timeline's window and cursor: RFC 3339 texts and cursors of any shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/dashboard/timeline.h"
#include "pkg/auth/jwt.h"
#include "pkg/timex/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pkg::auth::JWT jwt = pkg::auth::NewJWT("fuzz-secret-of-some-length", 1);
  const internal::dashboard::CursorTag tag = [](std::string_view d) { return jwt.Tag("timeline-cursor", d); };
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const pkg::timex::Instant now{std::chrono::seconds(1743220800)};

  // A parsed instant is written back as a text that parses to the same instant.
  auto t = pkg::timex::ParseRFC3339(in);
  if (t.ok()) {
    auto back = pkg::timex::ParseRFC3339(pkg::timex::FormatRFC3339(t.value(), cctz::utc_time_zone()));
    FUZZ_CHECK(back.ok() && back.value() == t.value());
  }

  // The input as each parameter; an accepted window is ordered and within the longest.
  const size_t cut = size / 2;
  const std::string a(in.substr(0, cut)), b(in.substr(cut));
  for (const internal::dashboard::TimelineParams& p :
       {internal::dashboard::TimelineParams{a, "", "", "", 10}, internal::dashboard::TimelineParams{"", a, b, "", 0},
        internal::dashboard::TimelineParams{"", "", "", std::string(in), 50}}) {
    auto q = internal::dashboard::ParseTimelineQuery(p, "dev", now, tag);
    if (!q.ok()) continue;
    FUZZ_CHECK(q->lo <= q->hi || q->after);
    FUZZ_CHECK(q->page_size >= 1 && q->page_size <= internal::dashboard::kMaxTimelinePageSize);
  }
  // A cursor made from any position reads back as that position, for its device only.
  if (t.ok()) {
    const internal::dashboard::TimelinePos pos{std::chrono::floor<std::chrono::milliseconds>(t.value()), size};
    const std::string c = internal::dashboard::EncodeCursor("dev", pos.at, pos.at, pos, tag);
    auto q = internal::dashboard::ParseTimelineQuery({"", "", "", c, 50}, "dev", now, tag);
    FUZZ_CHECK(q.ok() && q->after && q->after->at == pos.at && q->after->id == pos.id);
    FUZZ_CHECK(!internal::dashboard::ParseTimelineQuery({"", "", "", c, 50}, "dev2", now, tag).ok());
  }
  return 0;
}
