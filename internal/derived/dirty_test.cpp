// Days marked dirty on the real MariaDB: read live at once by every reader of derived rows, the
// same figures once the job rebuilt them, marks added during a run kept, failures retried.
#include "internal/derived/dirty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "internal/dashboard/repository.h"
#include "internal/database/lease.h"
#include "internal/derived/testing/fixture.h"
#include "internal/derived/maxima.h"
#include "internal/derived/rollup.h"
#include "internal/derived/seal.h"
#include "internal/derived/window.h"
#include "pkg/timex/testing/clock.h"

namespace internal::derived {
namespace {

using pkg::mysql::Time;
using pkg::mysql::Value;
using pkg::timex::Instant;
using pkg::timex::testing::At;

// What the dashboards read over the window from the 10th, at 15:00 on the 13th.
struct Figures {
  // Summed over every row that repo.Battles returns for the whole audience across the window, so
  // one number covers all battle kinds and results.
  int64_t battles = 0;
  // From the 10th to the 12th as DailyEvents reads them, with a marked day counted live from
  // events.
  std::map<std::string, int64_t> daily_events;
  // Keyed by level: only buckets from 1 up with a nonzero count, so two reads compare equal
  // whatever the length of the vector WindowMaxima returns.
  std::map<int, int64_t> levels;
  bool operator==(const Figures&) const = default;
};

// Lets a failed EXPECT_EQ on two reads, and the `<< live` traces, print every figure at once.
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  os << "battles " << f.battles << ", events";
  for (const auto& [day, n] : f.daily_events) os << " " << day << ":" << n;
  os << ", levels";
  for (const auto& [level, n] : f.levels) os << " " << level << ":" << n;
  return os;
}

// Each day from the 10th to the 13th gets one device, 1 + day % 2 battles (1, 2, 1, 2) and one
// session_end at level day - 8 (2 to 5). The 11th thus starts with three events.
class DirtyDaysTest : public testing::DerivedTest {
 protected:
  void SetUp() override {
    DerivedTest::SetUp();
    // Without a database, or after a failed base setup, the inserts below would only add failures.
    if (IsSkipped() || HasFatalFailure()) return;
    for (int day = 10; day <= 13; ++day) {
      Device("d" + std::to_string(day), At(2025, 1, day, 9));
      Battle(At(2025, 1, day, 12), 1 + day % 2);
      Level("d" + std::to_string(day), At(2025, 1, day, 13), day - 8);
    }
  }

  // At 15:00 on the 13th, the 10th to the 12th are over and can be sealed, while the 13th is still
  // open.
  Instant Now() { return At(2025, 1, 13, 15); }
  Instant Since() { return At(2025, 1, 10); }

  void Device(const std::string& id, Instant first_seen) {
    ASSERT_TRUE(db()->Exec("INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
                           "VALUES (?, ?, ?, '1.0', 'Android')",
                           {id, Time{first_seen}, Time{first_seen}})
                    .ok());
  }
  // Every battle comes from device 'b'. They count toward the battles figure and the day's events,
  // not toward the levels.
  void Battle(Instant at, int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, app_version, platform, name, props, received_at) "
                             "VALUES ('b', '1.0', 'Android', 'battle_end', ?, ?)",
                             {std::string(R"({"btype":"boss","result":"win","duration_sec":7})"), Time{at}})
                      .ok());
    }
  }
  // Each call adds one session_end. Its school_level is what the levels maxima bucket, one entry
  // per device.
  void Level(const std::string& device, Instant at, int level) {
    ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, app_version, platform, name, props, received_at) "
                           "VALUES (?, '1.0', 'Android', 'session_end', ?, ?)",
                           {device, "{\"school_level\":" + std::to_string(level) + "}", Time{at}})
                    .ok());
  }
  // Rows written into the 11th after it was rolled up and sealed, as demo seeding writes them.
  void BackDate(int battles, int level) {
    // Adds `battles` + 1 events to the 11th: with 4 battles and level 9, that is five more, as the
    // first test expects.
    Battle(At(2025, 1, 11, 18), battles);
    Level("late", At(2025, 1, 11, 19), level);
  }
  // Ordered by id, so a mark added later comes last.
  std::vector<int64_t> MarkIds() {
    std::vector<int64_t> out;
    auto rows = db()->Query("SELECT id FROM derived_dirty ORDER BY id");
    EXPECT_TRUE(rows.ok());
    if (rows.ok()) {
      for (const auto& r : rows.value()) out.push_back(r.Int(0));
    }
    return out;
  }

  // Each reader is checked on its own. A failure returns what was gathered so far, so the
  // comparison that follows fails too, instead of reading on.
  Figures Read() {
    Figures out;
    dashboard::Repository repo(*db());
    auto plan = repo.Plan(Since(), Now(), kEveryFigure);
    EXPECT_TRUE(plan.ok());
    if (!plan.ok()) return out;
    auto battles = repo.Battles(Scope{false, ""}, plan.value());
    EXPECT_TRUE(battles.ok());
    if (battles.ok()) {
      for (const auto& b : battles.value()) out.battles += b.Total;
    }
    auto events = repo.DailyEvents("2025-01-10", "2025-01-12");
    EXPECT_TRUE(events.ok());
    if (events.ok()) out.daily_events = events.value();
    // WindowMaxima reads the sealed maxima of this build, so a read must take the build there is
    // now.
    auto build = CurrentMaxima(*db());
    EXPECT_TRUE(build.ok());
    if (!build.ok()) return out;
    auto levels = WindowMaxima(*db(), Figure::kLevels, Scope{false, ""}, Since(), Now(), build.value(), plan.value());
    EXPECT_TRUE(levels.ok());
    if (!levels.ok()) return out;
    for (size_t b = 1; b < levels->size(); ++b) {
      if (levels.value()[b] != 0) out.levels[static_cast<int>(b)] = levels.value()[b];
    }
    return out;
  }
  // The same figures with every derived row dropped and rebuilt from the events there are.
  Figures Rebuilt() {
    // derived_dirty is emptied too, so every day of the rebuild is read from derived rows again.
    for (const char* t : {"daily_stats", "gameplay_days", "gameplay_daily", "gameplay_hours", "gameplay_hourly",
                          "gameplay_max_state", "gameplay_max_entries", "gameplay_max_hist", "derived_dirty"}) {
      EXPECT_TRUE(db()->Exec(std::string("DELETE FROM ") + t).ok()) << t;
    }
    // Builds the tables again through the daily job at the same Now(), so its figures can be set
    // against a read made before.
    RunDailyJob(*db(), -1, Now());
    return Read();
  }
};

TEST_F(DirtyDaysTest, ADirtyDayIsReadLiveAtOnceAndTheSameOnceTheJobRebuiltIt) {
  RunDailyJob(*db(), -1, Now());
  // The 10th, 11th and 12th are sealed; the 13th is still open.
  ASSERT_EQ(Count("SELECT COUNT(*) FROM gameplay_days"), 3);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM gameplay_max_state"), 1);
  const Figures before = Read();
  // Two battles and one session_end.
  EXPECT_EQ(before.daily_events.at("2025-01-11"), 3);

  BackDate(/*battles=*/4, /*level=*/9);
  EXPECT_EQ(Read(), before) << "the derived rows stand until the day is marked";
  // The mark covers the whole 11th, because MarkDirty keeps only the days of its instants. With no
  // figures named, it covers every figure.
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11, 20), At(2025, 1, 11, 21)).ok());
  const Figures live = Read();
  EXPECT_EQ(live.battles, before.battles + 4);
  EXPECT_EQ(live.daily_events.at("2025-01-11"), before.daily_events.at("2025-01-11") + 5);
  // Levels 2 to 5 come from the setup devices, and 9 from "late".
  EXPECT_EQ(live.levels, (std::map<int, int64_t>{{2, 1}, {3, 1}, {4, 1}, {5, 1}, {9, 1}})) << live;
  auto plan = PlanWindow(*db(), Since(), Now());
  ASSERT_TRUE(plan.ok());
  // A marked day leaves the sealed days, and the window reads it from events.
  EXPECT_EQ(plan->sealed, (std::vector<std::string>{"2025-01-10", "2025-01-12"}));

  const int64_t batch = Count("SELECT batch FROM gameplay_days WHERE date = '2025-01-11'");
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_TRUE(MarkIds().empty());
  // A new batch shows that the 11th's sealed rows were written again, not left as they were.
  EXPECT_NE(Count("SELECT batch FROM gameplay_days WHERE date = '2025-01-11'"), batch) << "sealed again";
  EXPECT_EQ(PlanWindow(*db(), Since(), Now())->sealed.size(), 3u);
  EXPECT_EQ(Read(), live);
  // The figures built from nothing match the live read, so the reseal missed nothing.
  EXPECT_EQ(Rebuilt(), live);
}

// The closed slots of a day still open are sealed again; the ones after them by the slot job.
TEST_F(DirtyDaysTest, TheSlotsOfAnOpenDayAreSealedAgain) {
  // At 15:30 the 13th is not sealable, so only its closed slots are sealed.
  const Instant now = At(2025, 1, 13, 15, 30);
  SealMissingSlots(*db(), now);
  auto sealed = PlanWindow(*db(), At(2025, 1, 13), now);
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->slots.front(), "2025-01-13 00");
  // Two battles land in the slot already sealed for 03.
  Battle(At(2025, 1, 13, 3), 2);
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 13), At(2025, 1, 13)).ok());
  auto plan = PlanWindow(*db(), At(2025, 1, 13), now);
  ASSERT_TRUE(plan.ok());
  // A marked day gives no sealed slots, and the whole of it is read live from midnight.
  EXPECT_TRUE(plan->slots.empty());
  ASSERT_EQ(plan->live.size(), 1u);
  EXPECT_EQ(plan->live[0].lo, At(2025, 1, 13));

  ASSERT_TRUE(ResealDirty(*db(), now).ok());
  EXPECT_EQ(PlanWindow(*db(), At(2025, 1, 13), now)->slots, sealed->slots);
  // Sealed again, slot 03 now holds the two battles.
  EXPECT_EQ(Count("SELECT n FROM gameplay_hourly WHERE slot = '2025-01-13 03' AND stat = 'battles'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_stats WHERE date = '2025-01-13'"), 0) << "not over yet";
}

TEST_F(DirtyDaysTest, AMarkAddedWhileTheJobRunsStaysForTheNextRun) {
  RunDailyJob(*db(), -1, Now());
  // With two battles and one session_end, the 11th comes to 3 + 3 = 6 events.
  BackDate(2, 9);
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11), At(2025, 1, 11)).ok());
  const std::vector<int64_t> first = MarkIds();
  ASSERT_EQ(first.size(), 1u);
  // Another instance seals: the run rolls the day up, then waits for the seal lease.
  auto sealer = std::make_unique<SealLease>(*db());
  ASSERT_TRUE(sealer->Acquire({}).ok());
  // Runs on another thread, because the run stays blocked for as long as this thread holds the
  // seal lease.
  auto run = std::async(std::launch::async, [&] { return ResealDirty(*db(), Now()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until the roll-up has written the 11th's six events, or 30 seconds have passed.
  while (Count("SELECT events FROM daily_stats WHERE date = '2025-01-11'") != 6 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Count("SELECT events FROM daily_stats WHERE date = '2025-01-11'"), 6);
  // Three battles and level 10 are added after the roll-up read the 11th, which brings it to 10
  // events, and a second mark is added.
  BackDate(3, 10);
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11), At(2025, 1, 11)).ok());
  // Freeing the seal lease lets the blocked run seal and finish.
  sealer.reset();
  ASSERT_TRUE(run.get().ok());

  const std::vector<int64_t> left = MarkIds();
  // The run deletes only the ids it read, so the later mark survives with a higher id.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(left[0], first[0]);
  // The day's row was rolled up before the second rows: it is read live until the next run.
  const Figures live = Read();
  // 6 + 4 = 10, because the still-marked 11th is read live.
  EXPECT_EQ(live.daily_events.at("2025-01-11"), 10);
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_TRUE(MarkIds().empty());
  EXPECT_EQ(Count("SELECT events FROM daily_stats WHERE date = '2025-01-11'"), 10);
  EXPECT_EQ(Read(), live);
  EXPECT_EQ(Rebuilt(), live);
}

// The maxima's build is the costly part of a run: a mark that cannot reach them leaves it, and
// the figures stay right; one that can rebuilds it.
TEST_F(DirtyDaysTest, OnlyAMarkThatReachesTheMaximaRebuildsThem) {
  RunDailyJob(*db(), -1, Now());
  const std::string kBuild = "SELECT build FROM gameplay_max_state";
  const int64_t build = Count(kBuild);
  Battle(At(2025, 1, 11, 18), 4);
  // Neither kFurthest nor kLevels is set, so the run skips RefreshMaxima and the build number
  // stays.
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11), At(2025, 1, 11), Bit(Figure::kEvents) | Bit(Figure::kBattles)).ok());
  const Figures battles = Read();
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_TRUE(MarkIds().empty());
  EXPECT_EQ(Count(kBuild), build);
  EXPECT_EQ(Read(), battles);

  Level("late", At(2025, 1, 11, 19), 9);
  // The kLevels bit reaches the maxima, so this run refreshes them and writes a new build.
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11), At(2025, 1, 11), Bit(Figure::kEvents) | Bit(Figure::kLevels)).ok());
  const Figures levels = Read();
  // The late level is read live even before the run.
  EXPECT_EQ(levels.levels.at(9), 1) << levels;
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_NE(Count(kBuild), build);
  EXPECT_EQ(Read(), levels);
  EXPECT_EQ(Rebuilt(), levels);
}

// A run that fails keeps its marks, and the days stay live; the next one completes them. A run
// while another instance is at it leaves them to that one.
TEST_F(DirtyDaysTest, AFailedOrSkippedRunKeepsTheMarks) {
  RunDailyJob(*db(), -1, Now());
  BackDate(4, 9);
  // The mark spans two days, the 11th and the 12th.
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 11), At(2025, 1, 12)).ok());
  const Figures live = Read();
  const struct {
    const char* name;
    const char* table;  // moved away during the run
    bool fails;
  } cases[] = {
      {"the roll-up fails", "daily_stats", true},
      {"the seal fails", "gameplay_daily", true},
      {"the maxima fail", "gameplay_max_hist", true},
      {"another instance holds the job's lease", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<database::Lease> other;
    // A missing table makes the step that writes it fail during the run, before the marks are
    // deleted.
    if (c.table) {
      ASSERT_TRUE(db()->Exec(std::string("RENAME TABLE ") + c.table + " TO moved_away").ok());
    } else {
      // Holding the job's lease turns the run's Acquire into a conflict. ResealDirty treats that
      // as nothing to do and returns no error.
      other.emplace(*db(), std::string(kDirtyLease), kDirtyLeaseTTL);
      ASSERT_TRUE(other->Acquire(std::chrono::milliseconds(0)).ok());
    }
    EXPECT_EQ(ResealDirty(*db(), Now()).failed(), c.fails);
    if (c.table) {
      ASSERT_TRUE(db()->Exec(std::string("RENAME TABLE moved_away TO ") + c.table).ok());
    }
    other.reset();
    // In every case, the single mark is still there afterwards.
    EXPECT_EQ(MarkIds().size(), 1u);
    EXPECT_EQ(Read(), live);
  }
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_TRUE(MarkIds().empty());
  EXPECT_EQ(Read(), live);
}

TEST_F(DirtyDaysTest, DirtyDaysAreTheMarkedOnesWithinTheBounds) {
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 8, 5), At(2025, 1, 10, 23)).ok());
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 12), At(2025, 1, 12)).ok());
  ASSERT_TRUE(MarkDirty(*db(), At(2025, 1, 30), At(2025, 2, 2)).ok());
  // first_day and last_day do not parse as days. DirtyDays skips this mark, and ResealDirty logs
  // it and deletes it along with the rest.
  ASSERT_TRUE(db()->Exec("INSERT INTO derived_dirty (first_day, last_day, marked_at) "
                         "VALUES ('soon', 'later', NOW())").ok());
  const struct {
    const char* lo;
    const char* hi;
    std::set<std::string> want;
  } cases[] = {
      {"2025-01-09", "2025-01-12", {"2025-01-09", "2025-01-10", "2025-01-12"}},
      {"2025-01-11", "2025-01-11", {}},
      {"2025-01-31", "2025-03-01", {"2025-01-31", "2025-02-01", "2025-02-02"}},
      {"2025-01-01", "2025-01-07", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lo) + " " + c.hi);
    auto days = DirtyDays(*db(), c.lo, c.hi);
    ASSERT_TRUE(days.ok());
    EXPECT_EQ(days.value(), c.want);
  }
  // The malformed mark goes with the others.
  ASSERT_TRUE(ResealDirty(*db(), Now()).ok());
  EXPECT_TRUE(MarkIds().empty());
}

}  // namespace
}  // namespace internal::derived
