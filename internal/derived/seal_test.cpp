// Sealing of the gameplay sums on the real MariaDB: the delay after a day's end, the plan of a
// window, recomputation after back-dated events, the purge, readers during a reseal and
// concurrent sealers.
#include "internal/derived/periods.h"
#include "internal/derived/seal.h"
#include "internal/derived/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "internal/dashboard/repository.h"
#include "internal/derived/rollup.h"
#include "internal/derived/testing/fixture.h"
#include "pkg/timex/testing/clock.h"

namespace internal::derived {
namespace {

using pkg::mysql::Value;
using pkg::timex::Instant;
using pkg::timex::testing::At;
using std::chrono::milliseconds;
using std::chrono::minutes;

class GameplayDaysTest : public testing::DerivedTest {
 protected:
  void Battle(Instant at, const std::string& platform = "Android", int n = 1) {
    std::string sql = "INSERT INTO events (device_id, app_version, platform, name, props, received_at) VALUES ";
    std::vector<Value> args;
    for (int i = 0; i < n; ++i) {
      sql += i ? ",(?, '1.0.0', ?, 'battle_end', ?, ?)" : "(?, '1.0.0', ?, 'battle_end', ?, ?)";
      args.insert(args.end(), {std::string("d") + std::to_string(i % 3), platform,
                               std::string(R"({"btype":"boss","result":"win","duration_sec":7})"),
                               pkg::mysql::Time{at}});
    }
    ASSERT_TRUE(db()->Exec(sql, args).ok());
  }
  std::vector<std::string> Sealed() {
    std::vector<std::string> out;
    auto rows = db()->Query("SELECT date FROM gameplay_days ORDER BY date");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : rows.value()) out.push_back(r.String(0));
    }
    return out;
  }
  // The battle total of the window from `since` as the dashboard reads it at `now`.
  int64_t Total(Instant since, Instant now, bool player = false) {
    dashboard::Repository repo(*db());
    auto plan = repo.Plan(since, now, Bit(Figure::kBattles));
    EXPECT_TRUE(plan.ok());
    if (!plan.ok()) return -1;
    auto rows = repo.Battles(Scope{player, ""}, plan.value());
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return -1;
    int64_t total = 0;
    for (const auto& b : rows.value()) total += b.Total;
    return total;
  }
};

TEST_F(GameplayDaysTest, ADaySealsOnlyOnceItEndedTheDelayAgo) {
  Battle(At(2025, 1, 10, 12));
  Battle(At(2025, 1, 11, 23, 59, 59, 999));
  const Instant end_of_11th = At(2025, 1, 12);
  struct Case {
    const char* name;
    Instant now;
    std::vector<std::string> sealed;
  } cases[] = {
      {"just after midnight", end_of_11th + minutes(5), {"2025-01-10"}},
      {"a millisecond before the delay", end_of_11th + kSealDelay - milliseconds(1), {"2025-01-10"}},
      {"at the delay", end_of_11th + kSealDelay, {"2025-01-10", "2025-01-11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db()->Exec("DELETE FROM gameplay_days").ok());
    SealMissingDays(*db(), c.now);
    EXPECT_EQ(Sealed(), c.sealed);
    // Sealed or not, the window counts both days' events.
    EXPECT_EQ(Total(At(2025, 1, 10), c.now), 2);
  }
}

TEST_F(GameplayDaysTest, PlanReadsSealedDaysAndEverythingElseLive) {
  for (const char* day : {"2025-01-10", "2025-01-12", "2025-01-13", "2025-01-14"}) {
    ASSERT_TRUE(db()->Exec("INSERT INTO gameplay_days (date, batch, version) VALUES (?, 1, ?)",
                           {std::string(day), kCatalogueVersion})
                    .ok());
  }
  // The 14th is sealed but not yet sealable at this instant: it is read live.
  auto plan = PlanWindow(*db(), At(2025, 1, 9), At(2025, 1, 15, 0, 5));
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->sealed, (std::vector<std::string>{"2025-01-10", "2025-01-12", "2025-01-13"}));
  ASSERT_EQ(plan->live.size(), 3u);
  EXPECT_EQ(plan->live[0].lo, At(2025, 1, 9));
  EXPECT_EQ(plan->live[0].hi, At(2025, 1, 9, 23, 59, 59, 999));
  EXPECT_EQ(plan->live[1].lo, At(2025, 1, 11));
  EXPECT_EQ(plan->live[1].hi, At(2025, 1, 11, 23, 59, 59, 999));
  EXPECT_EQ(plan->live[2].lo, At(2025, 1, 14));
  EXPECT_FALSE(plan->live[2].hi.has_value());
}

// The closed hours of a day still open are read from their own sums, and the closed slices of its
// open hour from theirs: the window's live part is the last quarter of an hour or so.
TEST_F(GameplayDaysTest, ClosedHoursOfAnOpenDayAreReadFromTheirSums) {
  const Instant day = At(2025, 1, 10);
  Battle(At(2025, 1, 10, 0), "Android", 2);    // the first instant of slot 0
  Battle(At(2025, 1, 10, 8, 59, 59, 999));     // the last millisecond of slot 8
  Battle(At(2025, 1, 10, 9), "UnityEditor");   // slot 9: closed only at 10:10
  const Instant now = At(2025, 1, 10, 10, 9, 59, 999);
  SealMissingSlots(*db(), now);
  // Hours 0 to 8, and the slices 09:00 to 09:50 (09:55 closes at 10:10).
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot LIKE '2025-01-10 %'"), 9 + 11);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot LIKE '2025-01-09 %'"), 24) << "yesterday's";
  auto plan = PlanWindow(*db(), day, now);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->sealed.empty());
  ASSERT_EQ(plan->slots.size(), 9u + 11u);
  EXPECT_EQ(plan->slots.front(), "2025-01-10 00");
  EXPECT_EQ(plan->slots[8], "2025-01-10 08");
  EXPECT_EQ(plan->slots[9], "2025-01-10 09:00");
  EXPECT_EQ(plan->slots.back(), "2025-01-10 09:50");
  ASSERT_EQ(plan->live.size(), 1u);
  EXPECT_EQ(plan->live[0].lo, At(2025, 1, 10, 9, 55));
  EXPECT_FALSE(plan->live[0].hi.has_value());
  // Gone from events, the sealed hours still count: they are read from their sums.
  ASSERT_TRUE(db()->Exec("DELETE FROM events WHERE received_at < ?", {pkg::mysql::Time{At(2025, 1, 10, 9)}}).ok());
  EXPECT_EQ(Total(day, now), 4);
  EXPECT_EQ(Total(day, now, /*player=*/true), 3);
  // Back-dated into a closed hour, as demo seeding writes them: counted once the hours are
  // sealed again, in one batch.
  Battle(At(2025, 1, 10, 3), "Android", 2);
  EXPECT_EQ(Total(day, now), 4);
  RecomputeRange(*db(), day, day, now);
  EXPECT_EQ(Total(day, now), 3) << "the hours are rewritten from the events there are";
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT batch) FROM gameplay_hourly WHERE slot = '2025-01-10 03'"), 1);
  // Another instance whose clock runs ahead sealed slot 9, in place of its slices: not closed
  // here, so read live.
  ASSERT_TRUE(SealSlots(*db(), day, now + minutes(1), /*again=*/false).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot LIKE '2025-01-10 %'"), 10);
  auto ahead = PlanWindow(*db(), day, now);
  ASSERT_TRUE(ahead.ok());
  EXPECT_EQ(ahead->slots.size(), 9u);
  EXPECT_EQ(ahead->live[0].lo, At(2025, 1, 10, 9));
  EXPECT_EQ(Total(day, now), 3);
  // Slots of days before yesterday are dropped.
  SealMissingSlots(*db(), At(2025, 1, 12, 1));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours WHERE slot < '2025-01-11'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hourly WHERE slot < '2025-01-11'"), 0);
}

// Slots are hours from the start of the business day: a day of a clock change has 23 or 25.
TEST_F(GameplayDaysTest, HoursCountFromTheStartOfTheirDayAcrossAClockChange) {
  ASSERT_TRUE(pkg::timex::Init("America/New_York").ok());
  Battle(At(2025, 11, 2, 23, 30));  // 01:00 to 02:00 came twice that day
  ASSERT_TRUE(SealSlots(*db(), At(2025, 11, 2, 12), At(2025, 11, 3, 0, 10), /*again=*/false).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_hours"), 25);
  EXPECT_EQ(Count("SELECT n FROM gameplay_hourly WHERE slot = '2025-11-02 24' AND stat = 'battles'"), 1);
  EXPECT_EQ(Total(At(2025, 11, 2), At(2025, 11, 3, 0, 10)), 1);
}

TEST_F(GameplayDaysTest, RecomputeRangeTakesInBackDatedEventsAndKeepsOneBatch) {
  Battle(At(2025, 1, 10, 12));
  const Instant now = At(2025, 1, 12, 9);
  SealMissingDays(*db(), now);
  ASSERT_EQ(Sealed(), (std::vector<std::string>{"2025-01-10", "2025-01-11"}));
  Battle(At(2025, 1, 10, 13), "Android", 4);  // back-dated, as demo seeding writes them
  EXPECT_EQ(Total(At(2025, 1, 10), now), 1) << "the sealed sums stand until recomputed";
  RecomputeRange(*db(), At(2025, 1, 10), At(2025, 1, 11));
  EXPECT_EQ(Total(At(2025, 1, 10), now), 5);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT batch) FROM gameplay_daily WHERE date = '2025-01-10'"), 1);
  // A second job run starts after the latest sealed day and changes nothing.
  const int64_t batch = Count("SELECT batch FROM gameplay_days WHERE date = '2025-01-10'");
  SealMissingDays(*db(), now + minutes(60));
  EXPECT_EQ(Count("SELECT batch FROM gameplay_days WHERE date = '2025-01-10'"), batch);
}

TEST_F(GameplayDaysTest, PurgeDropsTheSumsOfPurgedDaysFirst) {
  Battle(At(2025, 3, 31, 12));
  Battle(At(2025, 4, 1, 12));
  const Instant now = At(2025, 6, 30, 14);
  SealMissingDays(*db(), now);
  ASSERT_EQ(Sealed().front(), "2025-03-31");
  PurgeOldEvents(*db(), 90, now);
  EXPECT_EQ(Sealed().front(), "2025-04-01");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_daily WHERE date < '2025-04-01'"), 0);
  EXPECT_EQ(Total(At(2025, 3, 1), now), 1);
}

TEST_F(GameplayDaysTest, ReadersDuringAResealSeeOneBatch) {
  Battle(At(2025, 1, 10, 12), "Android", 30);
  Battle(At(2025, 1, 10, 13), "UnityEditor", 20);
  const Instant now = At(2025, 1, 12, 9);
  SealMissingDays(*db(), now);
  std::atomic<bool> done{false};
  std::thread resealer([&] {
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(SealDay(*db(), At(2025, 1, 10), now).ok());
    done = true;
  });
  int reads = 0;
  while (!done) {
    ASSERT_EQ(Total(At(2025, 1, 10), now), 50);
    ASSERT_EQ(Total(At(2025, 1, 10), now, /*player=*/true), 30);
    ++reads;
  }
  resealer.join();
  EXPECT_GT(reads, 0);
}

// Two sealers on one database, as two server instances' jobs would run them: the day's sums stay
// one complete batch, the one the switch names.
TEST_F(GameplayDaysTest, ConcurrentSealersKeepTheSumsExact) {
  Battle(At(2025, 1, 10, 12), "Android", 30);
  Battle(At(2025, 1, 10, 13), "UnityEditor", 20);
  const Instant now = At(2025, 1, 12, 9);
  auto sealer = [&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(SealDay(*db(), At(2025, 1, 10), now).ok());
  };
  std::thread a(sealer), b(sealer);
  a.join();
  b.join();
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT batch) FROM gameplay_daily WHERE date = '2025-01-10'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM gameplay_daily AS g JOIN gameplay_days AS s "
                  "ON s.date = g.date AND s.batch = g.batch WHERE g.date = '2025-01-10' AND g.stat = 'battles'"),
            2)
      << "one row per audience";
  EXPECT_EQ(Total(At(2025, 1, 10), now), 50);
  EXPECT_EQ(Total(At(2025, 1, 10), now, /*player=*/true), 30);
}

// A holder that died leaves its lease behind: it blocks others only until it expires.
TEST_F(GameplayDaysTest, AnExpiredLeaseIsTakenOver) {
  Battle(At(2025, 1, 10, 12), "Android", 3);
  const Instant now = At(2025, 1, 12, 9);
  ASSERT_TRUE(db()->Exec("INSERT INTO job_locks (name, owner, expires_at) "
                         "VALUES ('gameplay_seal', 42, UTC_TIMESTAMP(3) - INTERVAL 1 SECOND)")
                  .ok());
  ASSERT_TRUE(SealDay(*db(), At(2025, 1, 10), now).ok());
  EXPECT_EQ(Sealed(), (std::vector<std::string>{"2025-01-10"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_locks WHERE expires_at > UTC_TIMESTAMP(3)"), 0) << "released";
}

// A shutdown must not wait out another instance's lease (up to two minutes).
TEST_F(GameplayDaysTest, AStopEndsTheWaitForAHeldLease) {
  Battle(At(2025, 1, 10, 12), "Android", 3);
  ASSERT_TRUE(db()->Exec("INSERT INTO job_locks (name, owner, expires_at) "
                         "VALUES ('gameplay_seal', 42, UTC_TIMESTAMP(3) + INTERVAL 60 SECOND)")
                  .ok());
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto err = SealDay(*db(), At(2025, 1, 10), At(2025, 1, 12, 9), stop.get_token());
  const auto waited = std::chrono::steady_clock::now() - t0;
  stopper.join();
  EXPECT_TRUE(err.failed());
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the wait ignored the stop";
  EXPECT_TRUE(Sealed().empty());
  EXPECT_EQ(Count("SELECT owner FROM job_locks WHERE name = 'gameplay_seal'"), 42) << "the holder keeps it";
}

}  // namespace
}  // namespace internal::derived
