// The per-device maxima on the real MariaDB: sealed days from the build (not from events again),
// live devices moved between buckets, window starts between a device's steps, the purge.
#include "internal/derived/maxima.h"
#include "internal/derived/seal.h"

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/derived/rollup.h"
#include "internal/derived/testing/fixture.h"

namespace internal::derived {
namespace {

using pkg::mysql::Value;
using pkg::timex::Instant;
using Levels = std::map<int, int64_t>;

class GameplayMaximaTest : public testing::DerivedTest {
 protected:
  void SetUp() override {
    DerivedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Levels per device and day (10 to 12 sealed, 13 today): A drops, B rises today, C only
    // today, D above the top level, E on an editor and another version.
    Level("A", 10, 5);
    Level("A", 12, 3);
    Level("B", 11, 7);
    Level("B", 13, 9);
    Level("C", 13, 2);
    Level("D", 12, 11);
    Level("D", 13, 4);
    Level("E", 11, 6, "UnityEditor", "2.0");
  }
  Instant Day(int d, int h = 12) {
    return Instant(cctz::convert(cctz::civil_second(2025, 1, d, h, 0, 0), pkg::timex::Loc()));
  }
  Instant Now() { return Day(13, 15); }
  void Level(const std::string& device, int day, int level, const std::string& platform = "Android",
             const std::string& version = "1.0") {
    ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, app_version, platform, name, props, received_at) "
                           "VALUES (?, ?, ?, 'session_end', ?, ?)",
                           {device, version, platform, "{\"school_level\":" + std::to_string(level) + "}",
                            pkg::mysql::Time{Day(day)}})
                    .ok());
  }
  Levels Counts(int since_day, bool player, const std::string& version = "") {
    auto build = CurrentMaxima(*db());
    EXPECT_TRUE(build.ok());
    if (!build.ok()) return {};
    const Instant since = pkg::timex::StartOfDay(Day(since_day));
    auto plan = PlanWindow(*db(), since, Now());
    EXPECT_TRUE(plan.ok());
    if (!plan.ok()) return {};
    auto counts = WindowMaxima(*db(), Figure::kLevels, Scope{player, version}, since, Now(), build.value(), plan.value());
    EXPECT_TRUE(counts.ok()) << counts.error().text();
    Levels out;
    if (!counts.ok()) return out;
    for (size_t b = 1; b < counts->size(); ++b) {
      if (counts.value()[b] != 0) out[static_cast<int>(b)] = counts.value()[b];
    }
    return out;
  }
};

TEST_F(GameplayMaximaTest, SealedDaysComeFromTheBuildAndLiveDevicesMoveBetweenBuckets) {
  SealMissingDays(*db(), Now());
  // The sealed days are read from the build only.
  ASSERT_TRUE(db()->Exec("DELETE FROM events WHERE received_at < ?", {pkg::mysql::Time{Day(13, 0)}}).ok());
  const struct {
    int since;
    bool player;
    std::string version;
    Levels want;
  } cases[] = {
      {10, false, "", {{2, 1}, {5, 1}, {6, 1}, {9, 1}}},
      {10, true, "", {{2, 1}, {5, 1}, {9, 1}}},
      {11, false, "", {{2, 1}, {3, 1}, {6, 1}, {9, 1}}},  // after A's highest day
      {12, false, "", {{2, 1}, {3, 1}, {9, 1}}},
      {13, false, "", {{2, 1}, {4, 1}, {9, 1}}},  // today only: D's 11 is out of the window
      {10, false, "2.0", {{6, 1}}},
      {10, false, "1.0", {{2, 1}, {5, 1}, {9, 1}}},
      {10, true, "2.0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.since) + (c.player ? " player " : " all ") + c.version);
    EXPECT_EQ(Counts(c.since, c.player, c.version), c.want);
  }
}

TEST_F(GameplayMaximaTest, PurgeMovesTheBuildsStartAndARecomputationRebuildsIt) {
  SealMissingDays(*db(), Now());
  PurgeOldEvents(*db(), 2, Now());  // the 10th goes
  EXPECT_EQ(Counts(10, false), (Levels{{2, 1}, {3, 1}, {6, 1}, {9, 1}}));
  // Back-dated events, then the recomputation of their day.
  Level("C", 12, 8);
  RecomputeRange(*db(), Day(12), Day(12), Now());
  EXPECT_EQ(Counts(11, false), (Levels{{3, 1}, {6, 1}, {8, 1}, {9, 1}}));
  EXPECT_EQ(Counts(13, false), (Levels{{2, 1}, {4, 1}, {9, 1}}));
}

}  // namespace
}  // namespace internal::derived
