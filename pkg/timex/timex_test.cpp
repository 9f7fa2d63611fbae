// Tests of the business time zone: Init and its errors, day boundaries across zones and daylight
// saving changes, strict day parsing, and zones resolving with the host's zone files hidden.
#include "pkg/timex/timex.h"
#include "pkg/timex/zoneinfo.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pkg::timex {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr const char* kLayout = "%Y-%m-%d %H:%M:%E*S";

Instant Utc(const std::string& text) {
  Instant t;
  EXPECT_TRUE(cctz::parse(kLayout, text, cctz::utc_time_zone(), &t)) << text;
  return t;
}

std::string Fmt(Instant t) { return cctz::format(kLayout, t, cctz::utc_time_zone()); }

void MustInit(std::string_view zone) { ASSERT_TRUE(Init(zone).ok()) << zone; }

TEST(TimexInit, RejectsEmptyAndUnknownNames) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "timex: timezone name must not be empty"},
      {"Mars/Base", "timex: load location \"Mars/Base\": unknown time zone Mars/Base"},
      {"asia/shanghai", "timex: load location \"asia/shanghai\": unknown time zone asia/shanghai"},
      {"../etc/passwd", "timex: load location \"../etc/passwd\": invalid time zone name"},
      {"Bad\"Zone\n", "timex: load location \"Bad\\\"Zone\\n\": invalid time zone name"},
      // Valid UTF-8 stays readable; stray bytes are escaped so the message stays valid UTF-8.
      {"Asia/上海", "timex: load location \"Asia/上海\": invalid time zone name"},
      {"Asia/\xe4\xb8" "Bad\xff",
       "timex: load location \"Asia/\\xe4\\xb8Bad\\xff\": invalid time zone name"},
  };
  for (const auto& c : cases) {
    const errors::Error err = Init(c.name);
    ASSERT_TRUE(err.failed()) << c.name;
    EXPECT_EQ(err.text(), c.text);
  }
}

TEST(TimexInit, FailedInitKeepsThePreviousZone) {
  MustInit("Asia/Tokyo");
  ASSERT_TRUE(Init("Mars/Base").failed());
  EXPECT_EQ(Loc().name(), "Asia/Tokyo");
  EXPECT_EQ(DayString(Utc("2024-01-01 15:00:00")), "2024-01-02");
}

TEST(TimexInit, UseBeforeInitStopsTheProcess) {
  // Re-executes the binary for each case, so no earlier Init in this process leaks in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Loc(), "timex: Init must be called before Loc");
  EXPECT_DEATH(DayString(Instant{}), "timex: Init must be called before Loc");
  EXPECT_DEATH((void)ParseDay("2024-01-01"), "timex: Init must be called before Loc");
}

TEST(TimexDay, BoundariesInTheZone) {
  struct Case {
    std::string zone, at, day, start, end;
  };
  const std::vector<Case> cases = {
      {"Asia/Shanghai", "2024-01-01 16:30:00", "2024-01-02", "2024-01-01 16:00:00",
       "2024-01-02 15:59:59.999999999"},
      {"Asia/Shanghai", "2024-01-01 15:59:59.999999999", "2024-01-01", "2023-12-31 16:00:00",
       "2024-01-01 15:59:59.999999999"},
      {"UTC", "2024-02-29 23:59:59", "2024-02-29", "2024-02-29 00:00:00",
       "2024-02-29 23:59:59.999999999"},
      // Before 1970: the fraction must not round towards zero into the next day.
      {"UTC", "1969-12-31 23:59:59.5", "1969-12-31", "1969-12-31 00:00:00",
       "1969-12-31 23:59:59.999999999"},
      // New York, spring forward: a 23-hour day; either side of local midnight.
      {"America/New_York", "2024-03-10 12:00:00", "2024-03-10", "2024-03-10 05:00:00",
       "2024-03-11 03:59:59.999999999"},
      {"America/New_York", "2024-03-10 04:59:59.999999999", "2024-03-09", "2024-03-09 05:00:00",
       "2024-03-10 04:59:59.999999999"},
      {"America/New_York", "2024-03-10 05:00:00", "2024-03-10", "2024-03-10 05:00:00",
       "2024-03-11 03:59:59.999999999"},
      // New York, fall back: a 25-hour day, probed inside the repeated hour.
      {"America/New_York", "2024-11-03 06:30:00", "2024-11-03", "2024-11-03 04:00:00",
       "2024-11-04 04:59:59.999999999"},
      // Santiago turns the clock back at midnight: the repeated 23:xx hour ends the day.
      {"America/Santiago", "2024-04-07 03:30:00", "2024-04-06", "2024-04-06 03:00:00",
       "2024-04-07 03:59:59.999999999"},
      // Santiago skips midnight: the day begins at 01:00 local.
      {"America/Santiago", "2024-09-08 12:00:00", "2024-09-08", "2024-09-08 04:00:00",
       "2024-09-09 02:59:59.999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.at);
    MustInit(c.zone);
    const Instant at = Utc(c.at);
    EXPECT_EQ(DayString(at), c.day);
    EXPECT_EQ(Fmt(StartOfDay(at)), c.start);
    EXPECT_EQ(Fmt(EndOfDay(at)), c.end);
    // The boundaries belong to the day and their neighbours do not.
    EXPECT_EQ(DayString(StartOfDay(at)), c.day);
    EXPECT_EQ(DayString(EndOfDay(at)), c.day);
    EXPECT_NE(DayString(StartOfDay(at) - nanoseconds(1)), c.day);
    EXPECT_NE(DayString(EndOfDay(at) + nanoseconds(1)), c.day);
    // The next day begins where this one ends, even on a day of 23 or 25 hours.
    EXPECT_EQ(NextDay(at), StartOfDay(NextDay(at)));
    EXPECT_EQ(NextDay(at) - nanoseconds(1), EndOfDay(at));
  }
}

TEST(TimexDay, UtcDayIsOneDayLessOneNanosecond) {
  MustInit("UTC");
  for (const char* at : {"2024-01-01 00:00:00", "2024-06-30 12:34:56.789", "1970-01-01 00:00:00",
                         "1969-07-20 20:17:40", "2262-01-01 00:00:00"}) {
    EXPECT_EQ(EndOfDay(Utc(at)) - StartOfDay(Utc(at)), hours(24) - nanoseconds(1)) << at;
  }
}

// Calendar days, not 24-hour steps: across a clock change, a month end and a leap day.
TEST(TimexDay, AddDaysCountsCalendarDays) {
  ASSERT_TRUE(Init("America/New_York").ok());
  struct Case {
    std::string_view from;
    int64_t days;
    std::string_view want;
  } cases[] = {
      {"2025-11-01", 1, "2025-11-02"},  {"2025-11-02", 1, "2025-11-03"}, {"2025-03-09", -1, "2025-03-08"},
      {"2024-02-28", 1, "2024-02-29"},  {"2025-12-31", 1, "2026-01-01"}, {"2025-03-07", -29, "2025-02-06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " + " + std::to_string(c.days));
    EXPECT_EQ(AddDays(c.from, c.days), c.want);
    auto from = ParseDay(c.from);
    ASSERT_TRUE(from.ok());
    // From any instant of the day: the first instant of the day it lands on.
    EXPECT_EQ(AddDays(from.value() + std::chrono::hours(22), c.days), ParseDay(c.want).value());
  }
  EXPECT_EQ(AddDays("not a day", 1), "");
}

TEST(TimexParseDay, AcceptsExistingDaysAsMidnightInTheZone) {
  struct Case {
    std::string zone, day, midnight;
  };
  const std::vector<Case> cases = {
      {"UTC", "2024-02-29", "2024-02-29 00:00:00"},
      {"UTC", "2000-02-29", "2000-02-29 00:00:00"},
      {"UTC", "1999-12-31", "1999-12-31 00:00:00"},
      {"Asia/Shanghai", "2024-01-02", "2024-01-01 16:00:00"},
      {"America/New_York", "2024-11-03", "2024-11-03 04:00:00"},
      {"America/Santiago", "2024-09-08", "2024-09-08 04:00:00"},
  };
  for (const auto& c : cases) {
    MustInit(c.zone);
    const auto got = ParseDay(c.day);
    ASSERT_TRUE(got.ok()) << c.zone << " " << c.day << ": " << got.error().text();
    EXPECT_EQ(Fmt(got.value()), c.midnight) << c.zone << " " << c.day;
    EXPECT_EQ(DayString(got.value()), c.day);
  }
}

TEST(TimexParseDay, RejectsAnythingElse) {
  MustInit("Asia/Shanghai");
  for (const char* day : {"2023-02-29", "1900-02-29", "2024-2-3", "2024-02-03 ", " 2024-02-03",
                          "", "2024-13-01", "2024-00-10", "2024-04-31", "2024-04-00",
                          "2024/02/03", "+024-02-03", "2024-02-3x", "20240203", "2024-02-030",
                          "2024-0a-03", "0001-01-01", "9999-12-31"}) {
    const auto got = ParseDay(day);
    EXPECT_FALSE(got.ok()) << '"' << day << '"';
  }
  const auto got = ParseDay("2024-2-3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("timex: parse day \"2024-2-3\"", 0), 0u) << got.error().text();
}

// The body runs in a fresh copy of this binary with TZDIR pointing at an empty directory, so the
// host's zone files cannot be what answers.
void ExpectInChildWithoutZoneFiles(const char* tz, void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // assertion failures in the child then reach the parent's report
        char dir[] = "/tmp/timex-empty-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::_Exit(3);
        setenv("TZDIR", dir, 1);
        if (tz == nullptr) {
          unsetenv("TZ");
        } else {
          setenv("TZ", tz, 1);
        }
        body();
        rmdir(dir);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "TZ=" << (tz ? tz : "(unset)");
}

TEST(TimexEmbedded, ZonesResolveWithoutHostZoneFiles) {
  ExpectInChildWithoutZoneFiles("Asia/Tokyo", [] {
    MustInit("Europe/Berlin");
    EXPECT_EQ(Loc().lookup(Utc("2024-01-15 12:00:00")).offset, 3600);
    EXPECT_EQ(Loc().lookup(Utc("2024-07-15 12:00:00")).offset, 7200);
    EXPECT_EQ(DayString(Utc("2024-07-15 22:30:00")), "2024-07-16");
    EXPECT_EQ(LocalZone().name(), "Asia/Tokyo");
    EXPECT_EQ(LocalZone().lookup(Utc("2024-07-15 12:00:00")).offset, 9 * 3600);
    EXPECT_EQ(Loc().version(), kEmbeddedZoneVersion);
  });
}

TEST(TimexLocalZone, FollowsTzLikeGlibc) {
  struct Case {
    const char* tz;
    int offset;  // at 2024-07-15 12:00 UTC
  };
  static const Case cases[] = {
      {"Asia/Tokyo", 9 * 3600},
      {":Europe/Berlin", 2 * 3600},
      {":/usr/share/zoneinfo/Asia/Kolkata", 5 * 3600 + 1800},
      {"/no/such/dir/zoneinfo/America/New_York", -4 * 3600},
      {"", 0},
      {"Mars/Base", 0},
  };
  static const Case* current = nullptr;
  for (const Case& c : cases) {
    current = &c;
    ExpectInChildWithoutZoneFiles(c.tz, [] {
      const Instant at = Utc("2024-07-15 12:00:00");
      EXPECT_EQ(LocalZone().lookup(at).offset, current->offset);
      // cctz's own reading of TZ goes through the same data.
      EXPECT_EQ(cctz::local_time_zone().lookup(at).offset, current->offset);
    });
  }
}

TEST(TimexLocalZone, UnsetTzMeansTheHostZone) {
  ExpectInChildWithoutZoneFiles(nullptr, [] {
    const cctz::time_zone host = cctz::local_time_zone();
    for (const char* at : {"2024-01-15 12:00:00", "2024-07-15 12:00:00"}) {
      EXPECT_EQ(LocalZone().lookup(Utc(at)).offset, host.lookup(Utc(at)).offset);
    }
  });
}

}  // namespace
}  // namespace pkg::timex
