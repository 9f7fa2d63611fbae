// The daily roll-up and the event purge on the real MariaDB, in two business zones, and the job's
// schedule on a fake clock.
#include "internal/derived/rollup.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include "internal/derived/seal.h"
#include "internal/database/migrate.h"
#include "internal/database/testing/fixtures.h"
#include "pkg/jobs/testing/fake_clock.h"
#include "pkg/logger/logger.h"

namespace internal::derived {
namespace {

using pkg::errors::Error;
using pkg::errors::Result;
using pkg::mysql::ExecResult;
using pkg::mysql::Row;
using pkg::mysql::Value;
using pkg::timex::Instant;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Tests that loop over these zones rerun their checks in UTC and in a zone eight hours ahead of
// it, so business-day bounds are exercised away from UTC midnight as well.
constexpr const char* kZones[] = {"UTC", "Asia/Shanghai"};

// Runs `fn` with standard output sent to a file and returns the log entries it wrote, each as
// "LEVEL\tmessage[\tfields]": the clock, call stacks and the statement log are left out.
Lines LoggedBy(const std::function<void()>& fn) {
  // Output still buffered from before the capture is flushed first, so it does not land in the
  // temporary file.
  std::fflush(stdout);
  char path[] = "/tmp/stats_test.XXXXXX";
  // mkstemp fills in the XXXXXX and opens a file of its own; the path is unlinked once it has been
  // read back.
  const int fd = ::mkstemp(path);
  // The original standard output is kept in a duplicate so that dup2 can put it back after `fn`
  // has run.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  (void)pkg::logger::Init("info");
  fn();
  // Flushing before the restore makes every entry written by `fn` reach the file rather than the
  // restored stream.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  ::unlink(path);
  // An entry is a line starting with an HH:MM:SS clock and a tab; the group keeps only what
  // follows the tab, and lines that do not match are dropped.
  static const std::regex entry(R"(^\d\d:\d\d:\d\d\t(.*)$)");
  Lines out;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, entry)) out.push_back(m[1]);
  }
  return out;
}

// The exact entry RollupDay logs after it has written a day.
std::string Rolled(const std::string& day) { return "INFO\tdaily_stats: rolled up " + day; }

// The test database behind a layer that records every statement and fails or fakes chosen ones.
class ScriptedDB : public pkg::mysql::DB {
 public:
  // Only a reference to `real` is held, so the wrapped database must outlive this object.
  explicit ScriptedDB(pkg::mysql::DB& real) : real_(real) {}

  // Called before each statement; a failed error fails it without reaching the server.
  std::function<Error(std::string_view sql, const std::vector<Value>& args)> before;
  // While set, a DELETE does not run and reports a full batch deleted.
  std::atomic<bool> fake_full_deletes{false};

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args) override {
    if (Error err = Enter(sql, args); err.failed()) return err;
    // The faked result reports kPurgeBatch affected rows, and PurgeOldEvents only stops on a batch
    // shorter than that, so the purge can then end only through a stop request.
    if (fake_full_deletes && sql.starts_with("DELETE")) return ExecResult{kPurgeBatch, 0};
    return real_.Exec(sql, args);
  }
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Value>& args) override {
    if (Error err = Enter(sql, args); err.failed()) return err;
    return real_.Query(sql, args);
  }
  Result<Row> QueryRow(std::string_view sql, const std::vector<Value>& args) override {
    if (Error err = Enter(sql, args); err.failed()) return err;
    return real_.QueryRow(sql, args);
  }
  // Ping and SetStatementLog bypass Enter: they are neither recorded nor passed to `before`.
  Error Ping(milliseconds deadline) override { return real_.Ping(deadline); }
  void SetStatementLog(bool enabled) override { real_.SetStatementLog(enabled); }

  // Counts the recorded statements whose text starts with `prefix`; statements failed by `before`
  // are counted as well, since Enter records them first.
  int Statements(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : statements_) n += s.starts_with(prefix);
    return n;
  }

 private:
  // The concurrent tests call one ScriptedDB from two threads, so the record is written under mu_;
  // the hook runs after the lock is released, so a hook that sleeps does not hold up the other
  // thread.
  Error Enter(std::string_view sql, const std::vector<Value>& args) {
    {
      std::lock_guard lock(mu_);
      statements_.emplace_back(sql);
    }
    // Without a hook, the empty Error lets every statement through.
    return before ? before(sql, args) : Error();
  }

  pkg::mysql::DB& real_;
  std::mutex mu_;
  std::vector<std::string> statements_;
};

// One shared failure value; its text "injected" is what the expected log entries carry in their
// error field.
const Error kInjected = Error::New("injected");

class DailyStatsTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // When the fixture skipped the test or failed, the migration and zone setup are not attempted.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
    // Asia/Shanghai is the default zone; tests that loop over kZones switch it with UseZone.
    UseZone("Asia/Shanghai");
  }

  void UseZone(const char* zone) {
    zone_ = zone;
    // Both At() and the code under test read the business zone from pkg::timex, so this must be
    // called before any day is built.
    ASSERT_TRUE(pkg::timex::Init(zone).ok());
  }
  // Wall-clock time in the business zone.
  Instant At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    // civil_second carries no fraction, so the milliseconds are added after the conversion to an
    // instant.
    return Instant(cctz::convert(cctz::civil_second(y, mo, d, h, mi, s), pkg::timex::Loc())) +
           milliseconds(ms);
  }
  void Clear() {
    // Only these four tables are emptied; the seal test clears the gameplay tables itself.
    for (const char* t : {"events", "devices", "daily_active", "daily_stats"}) {
      ASSERT_TRUE(db()->Exec(std::string("DELETE FROM ") + t).ok());
    }
  }
  void AddDevice(const std::string& id, const std::string& platform, Instant first_seen) {
    const pkg::mysql::Time t{first_seen};
    ASSERT_TRUE(db()->Exec("INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
                           "VALUES (?, ?, ?, '1.0.0', ?)",
                           {id, t, t, platform})
                    .ok());
  }
  void AddEvents(const std::string& platform, Instant at, int n = 1) {
    while (n > 0) {
      // Rows are inserted in multi-row statements of at most 1000, e.g. 10001 events take ten
      // statements of 1000 and one of 1. Every event uses device "dev", which has no devices row.
      const int rows = std::min(n, 1000);
      std::string sql = "INSERT INTO events (device_id, platform, name, props, received_at) VALUES ";
      std::vector<Value> args;
      for (int i = 0; i < rows; ++i) {
        sql += i ? ",(?, ?, 'e', '{}', ?)" : "(?, ?, 'e', '{}', ?)";
        args.insert(args.end(), {std::string("dev"), platform, pkg::mysql::Time{at}});
      }
      ASSERT_TRUE(db()->Exec(sql, args).ok());
      n -= rows;
    }
  }
  void AddActive(const std::string& device, const std::string& day) {
    // No devices row is required, which lets AddJanuary add an activity row for an unknown device.
    ASSERT_TRUE(db()->Exec("INSERT INTO daily_active (device_id, date) VALUES (?, ?)", {device, day}).ok());
  }
  void AddStats(const std::string& day, int64_t value) {
    // The statement fills all four columns positionally, so AddStats("2025-01-10", 7) gives the
    // row "2025-01-10 7 7 7".
    ASSERT_TRUE(db()->Exec("INSERT INTO daily_stats VALUES (?, ?, ?, ?)", {day, value, value, value}).ok());
  }
  // Every row of daily_stats as "date new_devices events dau", by date.
  Lines Stats() {
    Lines out;
    auto rows = db()->Query("SELECT date, new_devices, events, dau FROM daily_stats ORDER BY date");
    EXPECT_TRUE(rows.ok()) << rows.error().text();
    if (!rows.ok()) return out;
    for (const auto& r : rows.value()) {
      out.push_back(r.String(0) + " " + r.String(1) + " " + r.String(2) + " " + r.String(3));
    }
    return out;
  }
  int64_t Count(const std::string& sql) {
    auto row = db()->QueryRow(sql);
    EXPECT_TRUE(row.ok()) << sql << ": " << row.error().text();
    // A failed read returns -1, so any expectation on the count fails too, after its error has
    // been reported.
    return row.ok() ? row->Int(0) : -1;
  }

  // Devices first seen from 2025-01-10 on, with rows on both edges of days, editor clients, and
  // an activity row without a device; January() is what the days hold.
  void AddJanuary() {
    // Device a is first seen exactly at midnight and b in the last millisecond of 2025-01-12, so
    // both edges of a day count as inside it.
    AddDevice("a", "Android", At(2025, 1, 10));
    AddDevice("ed", "WindowsEditor", At(2025, 1, 12, 10));
    AddDevice("b", "iOS", At(2025, 1, 12, 23, 59, 59, 999));
    AddDevice("c", "", At(2025, 1, 15, 8));  // today; an empty platform is a player
    // This event lies in the last millisecond of 2025-01-09, a day that gets no row because the
    // roll-up starts at the first device's day, 2025-01-10.
    AddEvents("Android", At(2025, 1, 9, 23, 59, 59, 999));
    AddEvents("Android", At(2025, 1, 10));
    AddEvents("Android", At(2025, 1, 10, 23, 59, 59, 999));
    AddEvents("Android", At(2025, 1, 11));
    AddEvents("WindowsEditor", At(2025, 1, 12, 10), 3);
    AddEvents("iOS", At(2025, 1, 12, 23, 59, 59, 999));
    AddEvents("", At(2025, 1, 15, 8));
    for (const char* day : {"2025-01-10", "2025-01-11"}) AddActive("a", day);
    AddActive("ed", "2025-01-12");
    for (const char* day : {"2025-01-12", "2025-01-14"}) AddActive("b", day);
    // The join with devices drops "ghost", so 2025-01-13 ends up with a dau of 0.
    AddActive("ghost", "2025-01-13");
    AddActive("c", "2025-01-15");
  }
  // Traced from AddJanuary: on 01-10 a is new, with two events and active; on 01-12 b is new with
  // one iOS event and active, while the editor's device, three events and activity are left out;
  // 01-15 is today and is not rolled up.
  static Lines January() {
    return {"2025-01-10 1 2 1", "2025-01-11 0 1 1", "2025-01-12 1 1 1", "2025-01-13 0 0 0",
            "2025-01-14 0 0 1"};
  }
  // At 09:00 on the 15th yesterday is 2025-01-14, the last day the roll-up writes.
  Instant JanuaryNow() { return At(2025, 1, 15, 9); }

  const char* zone_ = nullptr;
};

TEST_F(DailyStatsTest, EmptyDatabaseDoesNothingAndLogsNothing) {
  ScriptedDB sdb(*db());
  // With no row and no device, FirstMissingDay gives nothing; the purge deletes no row, so it logs
  // nothing either.
  const Lines log = LoggedBy([&] { RunDailyJob(sdb, 90, At(2025, 1, 15, 9)); });
  EXPECT_EQ(log, Lines{});
  EXPECT_EQ(Stats(), Lines{});
  EXPECT_EQ(sdb.Statements("INSERT"), 0);
}

TEST_F(DailyStatsTest, RollsUpEveryDayFromTheFirstDeviceToYesterday) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    Clear();
    AddJanuary();
    Lines log = LoggedBy([&] { RunDailyJob(*db(), 90, JanuaryNow()); });
    EXPECT_EQ(log, (Lines{Rolled("2025-01-10"), Rolled("2025-01-11"), Rolled("2025-01-12"),
                          Rolled("2025-01-13"), Rolled("2025-01-14")}));
    EXPECT_EQ(Stats(), January());

    // The next run in the same day finds yesterday written.
    log = LoggedBy([&] { RunDailyJob(*db(), 90, JanuaryNow() + hours(1)); });
    EXPECT_EQ(log, Lines{});
    EXPECT_EQ(Stats(), January());
  }
}

TEST_F(DailyStatsTest, OnlyDaysAfterTheLatestRowAreAdded) {
  struct Case {
    const char* name;
    Lines existing;
    int now_day;  // of January 2025
    Lines added;
  } cases[] = {
      {"latest is yesterday", {"2025-01-14"}, 15, {}},
      {"latest in the future", {"2025-01-20"}, 15, {}},
      {"the future day has passed", {"2025-01-20"}, 22, {"2025-01-21"}},
      {"a gap between rows stays", {"2025-01-10", "2025-01-12"}, 15, {"2025-01-13", "2025-01-14"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    AddDevice("a", "Android", At(2025, 1, 10));
    for (const auto& day : c.existing) AddStats(day, 7);
    // Runs at 00:30 on now_day, so yesterday is now_day - 1. In the gap case only the days after
    // the latest row are added and 2025-01-11 stays missing; rows are added as "0 0 0" because
    // device a has no events or activity.
    const Lines log = LoggedBy([&] { AggregateMissingDays(*db(), At(2025, 1, c.now_day, 0, 30)); });
    Lines want_log, want_rows;
    for (const auto& day : c.added) want_log.push_back(Rolled(day));
    EXPECT_EQ(log, want_log);
    for (const auto& day : c.existing) want_rows.push_back(day + " 7 7 7");
    for (const auto& day : c.added) want_rows.push_back(day + " 0 0 0");
    std::sort(want_rows.begin(), want_rows.end());
    EXPECT_EQ(Stats(), want_rows);
  }
}

TEST_F(DailyStatsTest, BadLatestDateBlocksTheRollUpButNotThePurge) {
  AddDevice("a", "Android", At(2025, 1, 10));
  AddStats("2025-01-10", 7);
  // "2025-13-01" is returned as MAX(date), ParseDay rejects it, and the roll-up stops there, while
  // RunDailyJob still goes on to seal and purge.
  AddStats("2025-13-01", 7);
  // 90 days before 2025-01-15 is 2024-10-17, so this event at 23:00 the day before the cutoff is
  // purged.
  AddEvents("Android", At(2024, 10, 16, 23));
  const Lines log = LoggedBy([&] { RunDailyJob(*db(), 90, JanuaryNow()); });
  EXPECT_EQ(log, (Lines{"ERROR\tdaily_stats: bad max(date)\t{\"date\": \"2025-13-01\"}",
                        "INFO\tevents purge: deleted batch\t{\"rows\": 1, \"cutoff\": \"2024-10-17\"}"}));
  EXPECT_EQ(Stats(), (Lines{"2025-01-10 7 7 7", "2025-13-01 7 7 7"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(DailyStatsTest, FailuresAndTheRunAfterThem) {
  // Gives the string held by a bound value, or an empty string for any other kind.
  auto text_of = [](const Value& v) {
    auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
  };
  struct Case {
    const char* name;
    std::function<bool(std::string_view sql, const std::vector<Value>& args)> fails;
    Lines log;
    Lines rows;
    Lines rows_after_a_clean_run;
  } cases[] = {
      {"the upsert of one day fails: that run stops there, the next resumes",
       [&](std::string_view sql, const std::vector<Value>& args) {
         // The first bound value of the upsert is the day's date, so only 2025-01-12's write
         // fails.
         return sql.starts_with("INSERT INTO daily_stats") && text_of(args.at(0)) == "2025-01-12";
       },
       {Rolled("2025-01-10"), Rolled("2025-01-11"),
        "ERROR\tdaily_stats: upsert failed\t{\"date\": \"2025-01-12\", \"error\": \"injected\"}"},
       {"2025-01-10 1 2 1", "2025-01-11 0 1 1"},
       January()},
      {"a failed count writes no row: the run stops there, the next computes the day",
       [](std::string_view sql, const std::vector<Value>&) {
         // Matches kCountEvents, so the first day's count fails after its new-devices count has
         // already run, and no row at all is written.
         return sql.find("FROM events WHERE platform") != std::string_view::npos;
       },
       {"ERROR\tdaily_stats: count failed\t{\"date\": \"2025-01-10\", \"error\": \"injected\"}"},
       {},
       January()},
      {"a count failing on a later day keeps the days before it",
       [&](std::string_view sql, const std::vector<Value>& args) {
         // kCountActive binds two values, the second being the date, so only 2025-01-12's count of
         // active devices fails.
         return sql.find("FROM daily_active") != std::string_view::npos && args.size() == 2 &&
                text_of(args.at(1)) == "2025-01-12";
       },
       {Rolled("2025-01-10"), Rolled("2025-01-11"),
        "ERROR\tdaily_stats: count failed\t{\"date\": \"2025-01-12\", \"error\": \"injected\"}"},
       {"2025-01-10 1 2 1", "2025-01-11 0 1 1"},
       January()},
      {"database down: nothing rolled up, the purge logs once",
       [](std::string_view, const std::vector<Value>&) { return true; },
       {"ERROR\tevents purge failed\t{\"error\": \"injected\"}"},
       {},
       January()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    AddJanuary();
    ScriptedDB sdb(*db());
    // The hook captures `c` by reference; it stays valid because `sdb` is destroyed at the end of
    // each iteration.
    sdb.before = [&](std::string_view sql, const std::vector<Value>& args) {
      return c.fails(sql, args) ? kInjected : Error();
    };
    const Lines log = LoggedBy([&] { RunDailyJob(sdb, 90, JanuaryNow()); });
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(Stats(), c.rows);
    (void)LoggedBy([&] { RunDailyJob(*db(), 90, JanuaryNow() + hours(1)); });
    EXPECT_EQ(Stats(), c.rows_after_a_clean_run);
  }
}

// Instances sharing one database run the job at the same moments (start-up, midnight): each
// missing day is still written once.
TEST_F(DailyStatsTest, ConcurrentRunsRollEachDayUpOnce) {
  AddJanuary();
  ScriptedDB slow(*db());
  slow.before = [](std::string_view sql, const std::vector<Value>&) {
    // The 20 ms pause on each upsert keeps the first thread inside its roll-up long enough for the
    // second one to wait on the lease.
    if (sql.starts_with("INSERT INTO daily_stats")) std::this_thread::sleep_for(milliseconds(20));
    return Error();
  };
  const Lines log = LoggedBy([&] {
    auto other = std::async(std::launch::async, [&] { AggregateMissingDays(slow, JanuaryNow()); });
    AggregateMissingDays(slow, JanuaryNow());
    other.get();
  });
  EXPECT_EQ(log, (Lines{Rolled("2025-01-10"), Rolled("2025-01-11"), Rolled("2025-01-12"),
                        Rolled("2025-01-13"), Rolled("2025-01-14")}));
  // Five days are written in total: the thread that gets the lease second finds rows since its
  // first missing day, reads it again past yesterday, and writes nothing.
  EXPECT_EQ(slow.Statements("INSERT INTO daily_stats"), 5);
  EXPECT_EQ(Stats(), January());
  // No unexpired lease row is left once both calls have returned.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_locks WHERE expires_at > UTC_TIMESTAMP(3)"), 0) << "released";
}

// Instances starting together run their jobs at once: each day and each closed hour is sealed by
// one of them; the others, waiting for the lease meanwhile, find it sealed once they hold it.
TEST_F(DailyStatsTest, ConcurrentJobsSealEachDayAndHourOnce) {
  struct Case {
    const char* name;
    std::function<void(pkg::mysql::DB&, Instant)> run;
    std::string marks;  // the statement that switches a day or slot to its new sums
    int64_t sealed;
  };
  const Case cases[] = {
      {"days", [](pkg::mysql::DB& db, Instant now) { SealMissingDays(db, now); }, "INSERT INTO gameplay_days",
       6},  // 2025-01-09 to 01-14
      {"hours", [](pkg::mysql::DB& db, Instant now) { SealMissingSlots(db, now); }, "INSERT INTO gameplay_hours",
       24 + 8 + 10},  // yesterday's hours, today's up to 07:00-08:00, and the slices 08:00 to 08:45
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const char* t : {"gameplay_days", "gameplay_daily", "gameplay_hours", "gameplay_hourly"}) {
      ASSERT_TRUE(db()->Exec(std::string("DELETE FROM ") + t).ok());
    }
    AddJanuary();
    ScriptedDB slow(*db());
    slow.before = [&c](std::string_view sql, const std::vector<Value>&) {
      if (sql.starts_with(c.marks)) std::this_thread::sleep_for(milliseconds(20));
      return Error();
    };
    auto other = std::async(std::launch::async, [&] { c.run(slow, JanuaryNow()); });
    c.run(slow, JanuaryNow());
    other.get();
    // The table name is the statement prefix with "INSERT INTO " removed.
    const std::string table = c.marks.substr(std::string("INSERT INTO ").size());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM " + table), c.sealed);
    // The marking statement runs exactly as many times as there are sealed rows, so no day or slot
    // was sealed twice.
    EXPECT_EQ(slow.Statements(c.marks), c.sealed);
  }
}

TEST_F(DailyStatsTest, RollingADayTwiceKeepsTheSecondComputation) {
  AddDevice("a", "Android", At(2025, 1, 10, 8));
  AddEvents("Android", At(2025, 1, 10, 9));
  // Any instant inside the day selects it; here 12:00 stands for 2025-01-10.
  ASSERT_TRUE(RollupDay(*db(), At(2025, 1, 10, 12)).ok());
  EXPECT_EQ(Stats(), Lines{"2025-01-10 1 1 0"});
  AddEvents("Android", At(2025, 1, 10, 13), 2);
  AddActive("a", "2025-01-10");
  // The second call overwrites the row through the upsert: 1 + 2 = 3 events, and a's activity row
  // now gives a dau of 1.
  ASSERT_TRUE(RollupDay(*db(), At(2025, 1, 10, 23, 59, 59, 999)).ok());
  EXPECT_EQ(Stats(), Lines{"2025-01-10 1 3 1"});
}

TEST_F(DailyStatsTest, RecomputeRangeCoversEachDayStartingNotAfterTo) {
  struct Case {
    const char* name;
    Instant from, to;
    Lines days;
  };
  const Lines truth = January();
  for (const char* zone : kZones) {
    UseZone(zone);
    // RecomputeRange starts at the start of `from`'s day and includes every day whose first
    // instant is not after `to`; e.g. 01-13's first instant equals `to` in the first case, but is
    // after `to` in the second.
    const Case cases[] = {
        {"to is the first instant of a day", At(2025, 1, 11, 15), At(2025, 1, 13),
         {"2025-01-11", "2025-01-12", "2025-01-13"}},
        {"to is the last millisecond of a day", At(2025, 1, 11, 15), At(2025, 1, 12, 23, 59, 59, 999),
         {"2025-01-11", "2025-01-12"}},
        {"to before from within from's day", At(2025, 1, 12, 15), At(2025, 1, 12, 1), {"2025-01-12"}},
        {"to on the day before from", At(2025, 1, 13), At(2025, 1, 12, 23, 59, 59, 999), {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      Clear();
      AddJanuary();
      // Every day is first set to "9 9 9", so only the recomputed days show their true figures.
      for (const auto& row : truth) AddStats(row.substr(0, 10), 9);
      const Lines log = LoggedBy([&] { RecomputeRange(*db(), c.from, c.to); });
      Lines want_log, want_rows;
      for (const auto& day : c.days) want_log.push_back(Rolled(day));
      for (const auto& row : truth) {
        const std::string day = row.substr(0, 10);
        const bool redone = std::find(c.days.begin(), c.days.end(), day) != c.days.end();
        want_rows.push_back(redone ? row : day + " 9 9 9");
      }
      EXPECT_EQ(log, want_log);
      EXPECT_EQ(Stats(), want_rows);
    }
  }
}

TEST_F(DailyStatsTest, PurgeDeletesEveryEventBeforeTheCutoffDay) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    Clear();
    AddDevice("a", "Android", At(2025, 1, 1));
    AddActive("a", "2025-01-01");
    AddStats("2025-01-01", 1);
    // 90 days before 2025-06-30 is 2025-04-01, and the purge deletes only events strictly before
    // its first instant.
    AddEvents("Android", At(2025, 4, 1));  // exactly at the cutoff: kept
    AddEvents("Android", At(2025, 6, 30, 13));
    AddEvents("Android", At(2025, 3, 31, 23, 59, 59, 999));
    // The purge does not filter by platform: this editor event is deleted along with the Android
    // event of 03-31, making 2 rows.
    AddEvents("WindowsEditor", At(2025, 1, 1));
    const Lines log = LoggedBy([&] { PurgeOldEvents(*db(), 90, At(2025, 6, 30, 14)); });
    EXPECT_EQ(log, Lines{"INFO\tevents purge: deleted batch\t{\"rows\": 2, \"cutoff\": \"2025-04-01\"}"});
    auto rows = db()->Query("SELECT received_at FROM events ORDER BY received_at");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).TimeAt(0), At(2025, 4, 1));
    EXPECT_EQ(rows->at(1).TimeAt(0), At(2025, 6, 30, 13));
    // Devices, activity and daily rows are not touched by the purge: one of each remains.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM devices") + Count("SELECT COUNT(*) FROM daily_active") +
                  Count("SELECT COUNT(*) FROM daily_stats"),
              3);
  }
}

TEST_F(DailyStatsTest, PurgeStatementsAndBatches) {
  struct Case {
    const char* name;
    int retention;
    int old_events;
    int deletes;
    std::vector<int> logged_rows;
  } cases[] = {
      {"nothing old", 90, 0, 1, {}},
      {"exactly one batch", 90, 10000, 2, {10000}},
      {"one more than a batch", 90, 10001, 2, {10000, 1}},
      {"retention negative", -1, 3, 0, {}},
      {"retention zero", 0, 3, 0, {}},
  };
  const Instant now = At(2025, 6, 30, 14);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    // The old events at 2025-03-01 lie before the cutoff of 2025-04-01, while the event at
    // 2025-06-01 is always kept.
    AddEvents("Android", At(2025, 3, 1), c.old_events);
    AddEvents("Android", At(2025, 6, 1));
    ScriptedDB sdb(*db());
    const Lines log = LoggedBy([&] { PurgeOldEvents(sdb, c.retention, now); });
    EXPECT_EQ(sdb.Statements("DELETE"), c.deletes);
    Lines want;
    for (int rows : c.logged_rows) {
      want.push_back("INFO\tevents purge: deleted batch\t{\"rows\": " + std::to_string(rows) +
                     ", \"cutoff\": \"2025-04-01\"}");
    }
    EXPECT_EQ(log, want);
    // A retention of 0 or less returns before any statement, leaving every event in place.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), c.retention > 0 ? 1 : c.old_events + 1);
  }
}

TEST_F(DailyStatsTest, JobRunsAtStartThenHourlyAndCollapsesLateTicks) {
  AddJanuary();
  ScriptedDB sdb(*db());
  pkg::jobs::testing::FakeClock clock(std::chrono::time_point_cast<pkg::jobs::Time::duration>(JanuaryNow()));
  std::atomic<bool> slow_run{false};
  sdb.before = [&](std::string_view sql, const std::vector<Value>&) {
    // A run that takes two and a half hours.
    if (sql == "SELECT MAX(date) FROM daily_stats" && slow_run.exchange(false)) clock.Advance(minutes(150));
    return Error();
  };
  // The test counts one MAX(date) read per run of the job.
  auto runs = [&] { return sdb.Statements("SELECT MAX(date)"); };
  {
    pkg::jobs::Runner runner(clock);
    StartDailyJob(runner, sdb, 90);
    runner.Start();
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 1) << "one run at start";
    EXPECT_EQ(Stats(), January());

    // One second short of the interval nothing runs; the missing second brings the second run.
    clock.Advance(kDailyJobInterval - seconds(1));
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 1);
    clock.Advance(seconds(1));
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 2) << "an hour after the start";

    // The run at 2 h lasts until 4 h 30: the ticks at 3 h and 4 h give one run right after it.
    slow_run = true;
    // The run at 2 h ends at 4 h 30; the ticks at 3 h and 4 h, missed meanwhile, give a single run
    // right after it, which makes four runs.
    clock.Advance(kDailyJobInterval);
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 4);
    // From 4 h 30, 29 minutes reach 4 h 59 with no new run; one more minute reaches the 5 h tick.
    clock.Advance(minutes(29));
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 4);
    clock.Advance(minutes(1));
    clock.WaitForSleepers(1);
    EXPECT_EQ(runs(), 5) << "back on the hourly ticks";
    EXPECT_TRUE(runner.Stop(milliseconds(5000)).ok());
  }
}

TEST_F(DailyStatsTest, StopEndsARollUpBetweenDaysAndSkipsThePurge) {
  AddJanuary();
  AddEvents("Android", At(2024, 1, 1));
  ScriptedDB sdb(*db());
  std::stop_source stop;
  sdb.before = [&](std::string_view sql, const std::vector<Value>&) {
    // The first upsert still runs after the stop is requested, so 2025-01-10 is written; the loop
    // then ends, and RunDailyJob returns before the seal and the purge.
    if (sql.starts_with("INSERT INTO daily_stats")) stop.request_stop();
    return Error();
  };
  (void)LoggedBy([&] { RunDailyJob(sdb, 90, JanuaryNow(), stop.get_token()); });
  EXPECT_EQ(Stats(), Lines{"2025-01-10 1 2 1"}) << "the day being written is finished";
  EXPECT_EQ(sdb.Statements("DELETE"), 0);
  (void)LoggedBy([&] { RunDailyJob(*db(), 90, JanuaryNow()); });
  EXPECT_EQ(Stats(), January()) << "the next run resumes";
  // The clean run purges the 2024-01-01 event, which is older than the cutoff of 2024-10-17.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE received_at < '2024-10-17'"), 0);
}

TEST_F(DailyStatsTest, StopEndsAPurgeBetweenStatements) {
  ScriptedDB sdb(*db());
  // Every DELETE claims a full batch: the purge would never end by itself.
  sdb.fake_full_deletes = true;
  std::promise<void> purging;
  std::once_flag once;
  sdb.before = [&](std::string_view sql, const std::vector<Value>&) {
    // The promise is set once, at the first DELETE, which shows the purge loop is under way.
    if (sql.starts_with("DELETE")) std::call_once(once, [&] { purging.set_value(); });
    return Error();
  };
  pkg::jobs::testing::FakeClock clock(std::chrono::time_point_cast<pkg::jobs::Time::duration>(JanuaryNow()));
  Error stopped;
  (void)LoggedBy([&] {
    pkg::jobs::Runner runner(clock);
    StartDailyJob(runner, sdb, 90);
    runner.Start();
    purging.get_future().wait();
    // Stop returns a success only if the purge, whose DELETEs always report a full batch, checks
    // the stop request between statements within 10 seconds.
    stopped = runner.Stop(milliseconds(10000));
    sdb.fake_full_deletes = false;  // lets a purge that ignores the stop end, so the test fails, not hangs
  });
  EXPECT_TRUE(stopped.ok()) << stopped.text();
}

}  // namespace
}  // namespace internal::derived
