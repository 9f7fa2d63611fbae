// Cohort retention on the real MariaDB: cohort bounds at the business zone's midnight, the exact
// later day, audience and version, cells of days not yet come, empty cohorts, and every cell of
// random data against one direct statement per cohort and day.
#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "internal/dashboard/testing/fixture.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using testing::At;

constexpr char kRetention[] = "/admin/api/dashboard/retention";

// A cell as the reply writes it: null, or the active devices and their share.
ordered_json Cell(std::optional<std::pair<int64_t, double>> c) {
  return c ? ordered_json{{"active", c->first}, {"rate", c->second}} : ordered_json();
}
using C = std::optional<std::pair<int64_t, double>>;
constexpr std::nullopt_t kNotYet = std::nullopt;

class RetentionTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Not the process zone of the tests: a cohort's bounds are the business day's.
    Start("Asia/Shanghai");
    now = At(2025, 3, 12, 10, 0);
  }

  // The row of `date` in a reply.
  static ordered_json RowOf(const ordered_json& rows, const std::string& date) {
    for (const auto& r : rows)
      if (r["date"] == date) return r;
    return {};
  }
  static ordered_json Row(const std::string& date, int64_t fresh, C d1, C d7, C d30) {
    return {{"date", date}, {"new_devices", fresh}, {"d1", Cell(d1)}, {"d7", Cell(d7)}, {"d30", Cell(d30)}};
  }
};

TEST_F(RetentionTest, CohortsDaysAndAudiences) {
  Device("a", "Android", "1.2.0", At(2025, 3, 1, 0, 0));                // first instant of the 1st
  Device("c", "iOS", "1.10.0", At(2025, 3, 1, 23, 59, 59, 999));        // last instant of the 1st
  Device("b", "Android", "1.2.0", At(2025, 2, 28, 23, 59, 59, 999));    // the day before: another cohort
  Device("e", "UnityEditor", "1.2.0", At(2025, 3, 1, 12, 0));           // counted by "all" only
  Device("g", "Android", "1.2.0", At(2025, 3, 5, 1, 0));
  Device("f", "Android", "1.2.0", At(2025, 3, 11, 8, 0));
  Active("a", "2025-03-01");
  Active("a", "2025-03-02");  // D1
  Active("a", "2025-03-08");  // D7
  Active("c", "2025-03-03");  // D2 counts for nothing
  Active("c", "2025-03-07");  // D6 neither
  Active("b", "2025-03-02");  // active on the 1st cohort's D1, but not of it
  Active("e", "2025-03-02");
  Active("g", "2025-03-12");  // D7 is today: come, and counted
  Active("f", "2025-03-12");  // D1 is today
  Active("ghost", "2025-03-02");

  const auto rows = Data(std::string(kRetention) + "?days=12");
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front()["date"], "2025-03-01");  // oldest first
  EXPECT_EQ(rows.back()["date"], "2025-03-12");
  EXPECT_EQ(rows[0], Row("2025-03-01", 2, C{{1, 0.5}}, C{{1, 0.5}}, kNotYet));
  // A day without new devices: its cells that have come are zeros, not nulls.
  EXPECT_EQ(rows[1], Row("2025-03-02", 0, C{{0, 0.0}}, C{{0, 0.0}}, kNotYet));
  EXPECT_EQ(rows[4], Row("2025-03-05", 1, C{{0, 0.0}}, C{{1, 1.0}}, kNotYet));
  EXPECT_EQ(rows[5], Row("2025-03-06", 0, C{{0, 0.0}}, kNotYet, kNotYet));  // D7 is tomorrow
  EXPECT_EQ(rows[10], Row("2025-03-11", 1, C{{1, 1.0}}, kNotYet, kNotYet));
  EXPECT_EQ(rows[11], Row("2025-03-12", 0, kNotYet, kNotYet, kNotYet));

  const struct {
    const char* query;
    ordered_json first;
  } cases[] = {
      {"&source=all", Row("2025-03-01", 3, C{{2, 2.0 / 3}}, C{{1, 1.0 / 3}}, kNotYet)},
      {"&source=ALL", Row("2025-03-01", 2, C{{1, 0.5}}, C{{1, 0.5}}, kNotYet)},
      {"&version=1.10.0", Row("2025-03-01", 1, C{{0, 0.0}}, C{{0, 0.0}}, kNotYet)},
      {"&source=all&version=1.2.0", Row("2025-03-01", 2, C{{2, 1.0}}, C{{1, 0.5}}, kNotYet)},
      {"&version=9.9", Row("2025-03-01", 0, C{{0, 0.0}}, C{{0, 0.0}}, kNotYet)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RowOf(Data(std::string(kRetention) + "?days=12" + c.query), "2025-03-01"), c.first) << c.query;
  }
}

TEST_F(RetentionTest, ThirtiethDayAndWindowLength) {
  Device("h", "Android", "1.2.0", At(2025, 2, 10, 10, 0));
  Active("h", "2025-03-11");  // D29
  Active("h", "2025-03-12");  // D30 (February has 28 days), today
  Device("i", "Android", "1.2.0", At(2025, 2, 11, 10, 0));
  Active("i", "2025-03-12");  // D29 of its cohort; its D30 is tomorrow
  const auto rows = Data(std::string(kRetention) + "?days=90");
  ASSERT_EQ(rows.size(), 90u);
  EXPECT_EQ(rows.front()["date"], "2024-12-13");
  EXPECT_EQ(RowOf(rows, "2025-02-10"), Row("2025-02-10", 1, C{{0, 0.0}}, C{{0, 0.0}}, C{{1, 1.0}}));
  EXPECT_EQ(RowOf(rows, "2025-02-11"), Row("2025-02-11", 1, C{{0, 0.0}}, C{{0, 0.0}}, kNotYet));

  // `days` as the gameplay's: 1 to 90, anything else the default 30.
  const struct {
    const char* query;
    size_t rows;
  } cases[] = {{"", 30}, {"?days=1", 1}, {"?days=7", 7}, {"?days=%2B7", 7}, {"?days=0", 30},
               {"?days=91", 30}, {"?days=-3", 30}, {"?days=7d", 30}, {"?days=", 30}};
  for (const auto& c : cases) {
    const auto got = Data(std::string(kRetention) + c.query);
    ASSERT_EQ(got.size(), c.rows) << c.query;
    EXPECT_EQ(got.back()["date"], "2025-03-12") << c.query;
  }
}

TEST_F(RetentionTest, EveryRoleAndAFixedMessageOnFailure) {
  for (int8_t role : {1, 2, 3}) EXPECT_EQ(Get(kRetention, role).status, 200) << int(role);
  ASSERT_TRUE(db()->Exec("DROP TABLE daily_active").ok());
  auto r = Get(kRetention);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, (ordered_json{{"code", 500001}, {"message", "get retention failed"}}));
}

// Random devices and activity over six weeks across New York's spring clock change, served from
// a connection under ONLY_FULL_GROUP_BY; every cell against direct counts of its cohort and day.
class RetentionOracleTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto strict = StrictGroupByPool();
    ASSERT_NE(strict, nullptr);
    Start("America/New_York", strict);
    now = At(2025, 3, 20, 18, 0);
  }
};

TEST_F(RetentionOracleTest, EveryCellEqualsItsDirectCount) {
  const auto day_string = [](cctz::civil_day d) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", static_cast<int>(d.year()), d.month(), d.day());
    return std::string(out);
  };
  std::mt19937 rng(16);
  const char* platforms[] = {"Android", "iOS", "WindowsEditor", ""};
  const char* versions[] = {"1.2.0", "1.10.0"};
  const auto first_day = cctz::civil_day(2025, 2, 5);
  for (int i = 0; i < 300; ++i) {
    const cctz::civil_day d = first_day + static_cast<int>(rng() % 44);
    // Some devices at a day's first or last millisecond, the others anywhere in the day.
    const int kind = static_cast<int>(rng() % 6);
    const int minute = kind == 0 ? 0 : kind == 1 ? 1439 : static_cast<int>(rng() % 1440);
    const std::string id = "d" + std::to_string(i);
    Device(id, platforms[rng() % 4], versions[rng() % 2],
           At(static_cast<int>(d.year()), d.month(), d.day(), minute / 60, minute % 60, kind == 1 ? 59 : 0,
              kind == 1 ? 999 : 0));
    for (int k = 0; k <= 31; ++k) {
      if (d + k > cctz::civil_day(2025, 3, 20) || rng() % 3 != 0) continue;
      Active(id, day_string(d + k));
    }
  }
  int nonzero = 0;
  for (const auto& [source, version] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"all", ""}, {"", "1.10.0"}, {"all", "1.2.0"}}) {
    const auto rows = Data(std::string(kRetention) + "?days=40&source=" + source + "&version=" + version);
    ASSERT_EQ(rows.size(), 40u);
    std::string scope = source == "all" ? "" : " AND platform NOT LIKE '%Editor'";
    if (!version.empty()) scope += " AND app_version = '" + version + "'";
    for (int i = 0; i < 40; ++i) {
      const cctz::civil_day d = cctz::civil_day(2025, 3, 20) - (39 - i);
      const auto& row = rows[static_cast<size_t>(i)];
      SCOPED_TRACE(source + "/" + version + " " + day_string(d));
      ASSERT_EQ(row["date"], day_string(d));
      const auto lo = pkg::timex::StartOfDay(At(static_cast<int>(d.year()), d.month(), d.day(), 12, 0));
      const auto hi = pkg::timex::EndOfDay(lo);
      const std::vector<pkg::mysql::Value> bounds = {Millis(lo), Millis(hi)};
      const int64_t fresh =
          db()->QueryRow("SELECT COUNT(*) FROM devices WHERE first_seen BETWEEN ? AND ?" + scope, bounds)->Int(0);
      EXPECT_EQ(row["new_devices"], fresh);
      for (int n : {1, 7, 30}) {
        const auto& cell = row["d" + std::to_string(n)];
        if (d + n > cctz::civil_day(2025, 3, 20)) {
          EXPECT_TRUE(cell.is_null()) << n;
          continue;
        }
        const int64_t active =
            db()->QueryRow("SELECT COUNT(*) FROM devices WHERE first_seen BETWEEN ? AND ?" + scope +
                               " AND device_id IN (SELECT device_id FROM daily_active WHERE date = ?)",
                           {Millis(lo), Millis(hi), day_string(d + n)})
                ->Int(0);
        ASSERT_TRUE(cell.is_object()) << n;
        EXPECT_EQ(cell["active"], active) << n;
        EXPECT_DOUBLE_EQ(cell["rate"].get<double>(), fresh ? static_cast<double>(active) / fresh : 0.0) << n;
        if (active > 0) ++nonzero;
      }
    }
  }
  EXPECT_GT(nonzero, 100);  // the comparisons above are not of zeros only
}

}  // namespace
}  // namespace internal::dashboard
