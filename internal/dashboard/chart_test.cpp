// The trend chart on the real MariaDB: validation in order, the three series, days across a
// clock change, and the longest range.
#include <gtest/gtest.h>

#include "internal/dashboard/testing/fixture.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using testing::At;

constexpr char kChart[] = "/admin/api/dashboard/chart";

// Starts in UTC with now fixed at 2025-03-07 10:30, so 2025-03-07 is today and earlier dates are
// past days.
class ChartTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    // Start must not run once the base SetUp has skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    Start("UTC");
    now = At(2025, 3, 7, 10, 30);
  }

  // date -> value of a reply's points, in order.
  std::vector<std::pair<std::string, int64_t>> Points(const std::string& query) {
    std::vector<std::pair<std::string, int64_t>> out;
    auto d = Data(kChart + query);
    for (const auto& p : d["points"])
      out.emplace_back(p["date"].get<std::string>(), p["value"].get<int64_t>());
    return out;
  }
};

// Cases follow the order of the checks: type first, then both dates present, start format, end
// format, order, then length. So "?type=&start=x" fails on type although start is bad too, and
// Events fails because type must match exactly.
TEST_F(ChartTest, ValidationInOrder) {
  // "2025-3-4" shows that month and day must be zero-padded, and "2023-02-29" that the day must
  // exist. 2024-01-01 to 2025-01-01 is 367 days counting both ends, one over the limit.
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"", "type must be one of: new_devices, events, active_devices"},
      {"?type=&start=x", "type must be one of: new_devices, events, active_devices"},
      {"?type=Events&start=2025-03-01&end=2025-03-02",
       "type must be one of: new_devices, events, active_devices"},
      {"?type=events", "start and end dates are required"},
      {"?type=events&start=2025-03-01&end=", "start and end dates are required"},
      {"?type=events&start=bad&end=also-bad", "invalid start date: "},
      {"?type=events&start=2025-3-4&end=2025-03-05", "invalid start date: "},
      {"?type=events&start=2025-03-04&end=2023-02-29", "invalid end date: "},
      {"?type=events&start=2025-03-05&end=2025-03-04", "end date must not be before start date"},
      {"?type=new_devices&start=2024-01-01&end=2025-01-01", "date range must not exceed 366 days"},
      {"?type=active_devices&start=2023-01-01&end=2025-12-31", "date range must not exceed 366 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(std::string(kChart) + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json["code"], 400001);
    // rfind(message, 0) == 0 is a prefix test, so the invalid-date messages may continue with the
    // bad text after the colon.
    EXPECT_EQ(r.json["message"].get<std::string>().rfind(c.message, 0), 0u) << r.body;
    EXPECT_FALSE(r.json.contains("data"));
  }
  // The leap year 2024 holds 366 days (both ends counted): the longest range.
  auto longest = Points("?type=active_devices&start=2024-01-01&end=2024-12-31");
  ASSERT_EQ(longest.size(), 366u);
  // Index 59 is 31 days of January plus 28 more, so the leap day sits there.
  EXPECT_EQ(longest[59].first, "2024-02-29");
  EXPECT_EQ(longest.back().first, "2024-12-31");
  // No 29 February lies between 2024-03-02 and 2025-03-02, so the span is 365 days and 366 points,
  // exactly at the limit. The next line does the same from 1 March.
  EXPECT_EQ(Points("?type=new_devices&start=2024-03-02&end=2025-03-02").size(), 366u);
  EXPECT_EQ(Points("?type=events&start=2024-03-01&end=2025-03-01").size(), 366u);
}

// A missing period becomes day, while any given value, even an empty one, is echoed unchecked. A
// one-day range still yields one point with value 0.
TEST_F(ChartTest, PeriodEchoedAndOneDayRange) {
  const struct {
    const char* query;
    const char* period;
  } cases[] = {{"", "day"}, {"&period=", ""}, {"&period=daily", "daily"}, {"&period=week", "week"}};
  for (const auto& c : cases) {
    auto d = Data(std::string(kChart) + "?type=new_devices&start=2025-03-07&end=2025-03-07" + c.query);
    EXPECT_EQ(d, (ordered_json{{"type", "new_devices"},
                               {"period", c.period},
                               {"points", {{{"date", "2025-03-07"}, {"value", 0}}}}}))
        << c.query;
  }
}

TEST_F(ChartTest, EventsFromTheRollUpForPastDaysAndLiveForToday) {
  // Past days come from the daily_stats rows written by Stats and today comes from raw events. So
  // 40 and 60 stand, the 2025-03-06 raw event adds nothing, and the 2025-03-08 row is shown
  // although that day lies ahead.
  Stats("2025-03-05", 40);
  Stats("2025-03-06", 60);
  Stats("2025-03-08", 7);  // a future row is read like any other day
  Event("a", "x", "{}", At(2025, 3, 7, 0, 0));
  Event("a", "x", "{}", At(2025, 3, 7, 9, 0), "1.10.0");
  Event("e", "x", "{}", At(2025, 3, 7, 9, 0), "1.2.0", "UnityEditor");
  Event("a", "x", "{}", At(2025, 3, 6, 23, 59, 59, 999));  // yesterday's raw events are not read
  using P = std::vector<std::pair<std::string, int64_t>>;
  // By default the UnityEditor event is left out, giving 2 for today, while source=all counts all
  // three.
  EXPECT_EQ(Points("?type=events&start=2025-03-04&end=2025-03-09"), (P{{"2025-03-04", 0},
                                                                       {"2025-03-05", 40},
                                                                       {"2025-03-06", 60},
                                                                       {"2025-03-07", 2},
                                                                       {"2025-03-08", 7},
                                                                       {"2025-03-09", 0}}));
  EXPECT_EQ(Points("?type=events&start=2025-03-06&end=2025-03-07&source=all"),
            (P{{"2025-03-06", 60}, {"2025-03-07", 3}}));
  // The version filter changes only today's live count; the stored 60 is unchanged.
  EXPECT_EQ(Points("?type=events&start=2025-03-06&end=2025-03-07&version=1.10.0"),
            (P{{"2025-03-06", 60}, {"2025-03-07", 1}}));
  // Two of today's three events match 1.2.0 here: the 1.10.0 one is excluded.
  EXPECT_EQ(Points("?type=events&start=2025-03-07&end=2025-03-07&source=all&version=1.2.0"),
            (P{{"2025-03-07", 2}}));
}

TEST_F(ChartTest, NewAndActiveDevicesPerDayUnderTheAudience) {
  // a and b fall on 2025-03-05 at its first and last millisecond, so that day counts 2. c is a
  // UnityEditor device, left out by default, and d counts on 2025-03-08 although that day lies
  // ahead.
  Device("a", "Android", "1.2.0", At(2025, 3, 5, 0, 0));
  Device("b", "iOS", "1.10.0", At(2025, 3, 5, 23, 59, 59, 999));
  Device("c", "UnityEditor", "1.2.0", At(2025, 3, 6, 0, 0));
  Device("d", "", "", At(2025, 3, 8, 12, 0));  // a future day counts live
  Active("a", "2025-03-05");
  Active("a", "2025-03-06");
  Active("c", "2025-03-06");
  Active("ghost", "2025-03-06");
  using P = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(
      Points("?type=new_devices&start=2025-03-04&end=2025-03-08"),
      (P{{"2025-03-04", 0}, {"2025-03-05", 2}, {"2025-03-06", 0}, {"2025-03-07", 0}, {"2025-03-08", 1}}));
  EXPECT_EQ(Points("?type=new_devices&start=2025-03-05&end=2025-03-06&source=all&version=1.2.0"),
            (P{{"2025-03-05", 1}, {"2025-03-06", 1}}));
  // Only activity rows whose device is in the audience count. On 2025-03-06 the editor device c
  // and ghost, which has no device row, are left out, leaving a.
  EXPECT_EQ(Points("?type=active_devices&start=2025-03-05&end=2025-03-06"),
            (P{{"2025-03-05", 1}, {"2025-03-06", 1}}));
  // source=all admits c but not ghost, giving 2.
  EXPECT_EQ(Points("?type=active_devices&start=2025-03-05&end=2025-03-06&source=all"),
            (P{{"2025-03-05", 1}, {"2025-03-06", 2}}));
  // b runs 1.10.0 but has no activity, so the day counts 0.
  EXPECT_EQ(Points("?type=active_devices&start=2025-03-06&end=2025-03-06&version=1.10.0"),
            (P{{"2025-03-06", 0}}));
}

TEST_F(ChartTest, DatabaseErrorsFailOrZeroAsEachSeriesSays) {
  Active("a", "2025-03-06");
  Device("a", "Android", "1.2.0", At(2025, 3, 6, 1, 0));
  // With devices gone, new_devices fails with a 400 naming the table, while active_devices answers
  // zeros.
  ASSERT_TRUE(db()->Exec("DROP TABLE devices").ok());
  auto r = Get(std::string(kChart) + "?type=new_devices&start=2025-03-06&end=2025-03-06");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["code"], 400001);
  EXPECT_NE(r.json["message"].get<std::string>().find("devices"), std::string::npos) << r.body;
  using P = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(Points("?type=active_devices&start=2025-03-06&end=2025-03-07"),
            (P{{"2025-03-06", 0}, {"2025-03-07", 0}}));
  // Without daily_stats the past day 2025-03-06 reads as 0. Only once events is dropped too does a
  // range reaching today fail, because today's live count is queried.
  ASSERT_TRUE(db()->Exec("DROP TABLE daily_stats").ok());
  EXPECT_EQ(Points("?type=events&start=2025-03-06&end=2025-03-06"), (P{{"2025-03-06", 0}}));
  ASSERT_TRUE(db()->Exec("DROP TABLE events").ok());
  r = Get(std::string(kChart) + "?type=events&start=2025-03-06&end=2025-03-07");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.json["message"].get<std::string>().find("events"), std::string::npos) << r.body;
}

// America/New_York: 2025-03-09 has 23 hours, 2025-11-02 has 25.
class ChartDstTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Start("America/New_York");
    // Now is 2025-11-20 noon New York time, after both clock changes of the year.
    now = At(2025, 11, 20, 12, 0);
  }
};

TEST_F(ChartDstTest, OnePointPerCalendarDayAcrossClockChanges) {
  int n = 0;
  const auto device = [&](pkg::timex::Instant at) { Device("d" + std::to_string(++n), "Android", "1", at); };
  // Around the spring change: the last millisecond of the 8th, the first of the 9th, the hour
  // after the gap, the last millisecond of the short 9th, the first of the 10th.
  device(At(2025, 3, 8, 23, 59, 59, 999));
  device(At(2025, 3, 9, 0, 0));
  // Clock times from 02:00 to 03:00 on 2025-03-09 do not exist there, so 03:00 is the first hour
  // after the gap.
  device(At(2025, 3, 9, 3, 0));
  device(At(2025, 3, 9, 23, 59, 59, 999));
  device(At(2025, 3, 10, 0, 0));
  // Around the autumn change: both 01:30 of the 2nd (EDT, then EST), the day's last millisecond.
  const auto first_130 = At(2025, 11, 2, 0, 30) + std::chrono::hours(1);
  device(first_130);
  device(first_130 + std::chrono::hours(1));
  device(At(2025, 11, 2, 23, 59, 59, 999));
  device(At(2025, 11, 3, 0, 0));
  // d1 is also a new device of 2025-03-08, so it is in the audience on each of the three days.
  for (const char* day : {"2025-03-08", "2025-03-09", "2025-03-10"}) Active("d1", day);
  Stats("2025-03-09", 9);
  Stats("2025-11-02", 11);

  using P = std::vector<std::pair<std::string, int64_t>>;
  const auto points = [&](const std::string& q) {
    P out;
    const auto data = Data(std::string(kChart) + q);
    for (const auto& p : data["points"]) {
      out.emplace_back(p["date"].get<std::string>(), p["value"].get<int64_t>());
    }
    return out;
  };
  // The 23-hour 9 March still collects its three devices, and the 8th and 10th get one each.
  EXPECT_EQ(points("?type=new_devices&start=2025-03-08&end=2025-03-10"),
            (P{{"2025-03-08", 1}, {"2025-03-09", 3}, {"2025-03-10", 1}}));
  // Both 01:30 devices and the last millisecond fall on the 25-hour 2 November.
  EXPECT_EQ(points("?type=new_devices&start=2025-11-01&end=2025-11-03"),
            (P{{"2025-11-01", 0}, {"2025-11-02", 3}, {"2025-11-03", 1}}));
  EXPECT_EQ(points("?type=active_devices&start=2025-03-08&end=2025-03-10"),
            (P{{"2025-03-08", 1}, {"2025-03-09", 1}, {"2025-03-10", 1}}));
  EXPECT_EQ(points("?type=events&start=2025-03-08&end=2025-03-10"),
            (P{{"2025-03-08", 0}, {"2025-03-09", 9}, {"2025-03-10", 0}}));
  // A long range over both changes still has one point per calendar day.
  auto year = points("?type=new_devices&start=2025-01-01&end=2025-12-31");
  ASSERT_EQ(year.size(), 365u);
  // Index 66 is the 59 days of January and February plus 7, which is 8 March. Index 305 is the 304
  // days before November plus 1.
  EXPECT_EQ(year[66].first, "2025-03-08");
  EXPECT_EQ(year[67], (std::pair<std::string, int64_t>{"2025-03-09", 3}));
  EXPECT_EQ(year[305], (std::pair<std::string, int64_t>{"2025-11-02", 3}));
  EXPECT_EQ(year.back().first, "2025-12-31");
}

}  // namespace
}  // namespace internal::dashboard
