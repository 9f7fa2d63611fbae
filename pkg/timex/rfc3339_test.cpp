// RFC 3339 texts: offsets, "Z", and the fraction cut to the digits needed.
#include "pkg/timex/rfc3339.h"

#include <optional>

#include <gtest/gtest.h>

namespace pkg::timex {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Loads a named zone through LoadZone; an unknown name fails the test but still returns the
// default-constructed zone.
cctz::time_zone Zone(const char* name) {
  cctz::time_zone tz;
  EXPECT_TRUE(LoadZone(name, &tz, nullptr)) << name;
  return tz;
}

// The cases cover positive and negative offsets, a half-hour offset, a zero offset written as Z,
// fractions cut to the digits needed, and an instant before 1970.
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

// Each text maps to an expected instant or to none, and refused texts must fail with kind invalid.
// Accepted texts include lower-case t and z, different offsets naming the same instant, and 29
// February of a leap year.
TEST(ParseRFC3339, ReadsWhatFormatWritesAndRefusesTheRest) {
  const Instant base{seconds(1741314615)};  // 2025-03-07 02:30:15 UTC
  const struct {
    const char* text;
    std::optional<Instant> want;
  } cases[] = {
      {"2025-03-07T10:30:15+08:00", base},
      {"2025-03-07T02:30:15Z", base},
      {"2025-03-07t02:30:15z", base},
      {"2025-03-06T23:00:15-03:30", base},
      {"2025-03-07T02:30:15.12Z", base + milliseconds(120)},
      {"2025-03-07T02:30:15.000000001Z", base + nanoseconds(1)},
      {"1969-12-31T23:59:59.5Z", Instant(seconds(-1)) + milliseconds(500)},
      {"2024-02-29T00:00:00Z", Instant(seconds(1709164800))},
      {"", std::nullopt},
      {"2025-03-07", std::nullopt},
      {"2025-03-07T02:30:15", std::nullopt},             // no offset
      {"2025-03-07 02:30:15Z", std::nullopt},            // a blank for the T
      {"2025-02-30T00:00:00Z", std::nullopt},            // no such day
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T23:60:00Z", std::nullopt},
      {"2025-03-07T23:59:60Z", std::nullopt},            // leap seconds are not kept
      {"2025-03-07T02:30:15.Z", std::nullopt},
      {"2025-03-07T02:30:15.1234567890Z", std::nullopt},  // past nanoseconds
      {"2025-03-07T02:30:15+8:00", std::nullopt},
      {"2025-03-07T02:30:15+24:00", std::nullopt},
      {"2025-03-07T02:30:15+08:60", std::nullopt},
      {"2025-03-07T02:30:15Z ", std::nullopt},
      {"+025-03-07T02:30:15Z", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},            // past what an Instant holds
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    // The kind is read only when the parse did fail, so a wrongly accepted text gives one failure
    // instead of reading a missing error.
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.text;
      if (!got.ok()) {
        EXPECT_EQ(got.error().kind(), errors::Kind::kInvalid) << c.text;
      }
      continue;
    }
    // ASSERT ends the test here, so value() is never read from a failed result.
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), *c.want) << c.text;
  }
  // Whatever the zone, the text written is read back as the same instant.
  for (const char* zone : {"Asia/Shanghai", "America/St_Johns", "UTC"}) {
    // Nine fraction digits test the full precision through the round trip; St_Johns adds a
    // negative half-hour offset.
    const Instant t = base + nanoseconds(123456789);
    auto back = ParseRFC3339(FormatRFC3339(t, Zone(zone)));
    ASSERT_TRUE(back.ok()) << zone;
    EXPECT_EQ(back.value(), t) << zone;
  }
}

}  // namespace
}  // namespace pkg::timex
