// RFC 3339 texts: offsets, "Z", and the fraction cut to the digits needed.
#include "pkg/timex/rfc3339.h"

#include <gtest/gtest.h>

namespace pkg::timex {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

cctz::time_zone Zone(const char* name) {
  cctz::time_zone tz;
  EXPECT_TRUE(LoadZone(name, &tz, nullptr)) << name;
  return tz;
}

TEST(FormatRFC3339, Table) {
  const Instant base{seconds(1741314615)};  // 2025-03-07 02:30:15 UTC
  const struct {
    Instant t;
    const char* zone;
    const char* want;
  } cases[] = {
      {base, "Asia/Shanghai", "2025-03-07T10:30:15+08:00"},
      {base + milliseconds(100), "Asia/Shanghai", "2025-03-07T10:30:15.1+08:00"},
      {base + milliseconds(120), "UTC", "2025-03-07T02:30:15.12Z"},
      {base + milliseconds(7), "UTC", "2025-03-07T02:30:15.007Z"},
      {base + nanoseconds(1), "UTC", "2025-03-07T02:30:15.000000001Z"},
      {base, "America/St_Johns", "2025-03-06T23:00:15-03:30"},
      {base, "Europe/London", "2025-03-07T02:30:15Z"},  // offset 0 outside summer
      {Instant(seconds(-1)) + milliseconds(500), "UTC", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t, Zone(c.zone)), c.want) << c.zone;
}

}  // namespace
}  // namespace pkg::timex
