// Demo seeding, purging and the auto-purge check on the real MariaDB and Redis.
#include "internal/demo/service.h"

#include <algorithm>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "internal/demo/generate.h"
#include "internal/demo/testing/fixture.h"
#include "pkg/logger/logger.h"

namespace internal::demo {
namespace {

using database::testing::ExitChild;
using database::testing::LinesWith;
using database::testing::RunForked;
using pkg::errors::Error;
using pkg::timex::Instant;
using testing::At;
using testing::DeadRedis;
using testing::DemoTest;

// The four tables that hold rows per device_id; RowsOf and the purge checks walk them in this
// order.
constexpr const char* kTables[] = {"events", "daily_active", "devices", "feedbacks"};

class DemoServiceTest : public DemoTest {
 protected:
  // Counts rows whose device_id starts with "demo-" under a binary collation, so the match is
  // case-sensitive: "demo-x" counts, "Demo-Player" does not.
  int64_t DemoRows(const std::string& table) {
    return Count("SELECT COUNT(*) FROM " + table + " WHERE device_id LIKE 'demo-%' COLLATE utf8mb4_bin");
  }
  // The online:devices sorted set flattened as member, score, member, score, in ascending score
  // order; members with equal scores come in byte order, so demo-d01 to demo-d07 stay sorted.
  std::vector<std::string> Online() {
    std::vector<std::string> out;
    auto r = redis().Do({"ZRANGE", "online:devices", "0", "-1", "WITHSCORES"});
    EXPECT_TRUE(r.ok());
    for (const auto& e : r->elements) out.push_back(e.str);
    return out;
  }
  // The marker's value, or the text "(nil)" when the key is missing, so an absent marker compares
  // like any other string.
  std::string Marker() {
    auto r = redis().Do({"GET", "demo:seeded_at"});
    EXPECT_TRUE(r.ok());
    return r->type == pkg::redis::Reply::Type::kString ? r->str : "(nil)";
  }
  // A real client's rows in all four tables.
  void AddClientRows(const std::string& device) {
    ASSERT_TRUE(db()->Exec("INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
                           "VALUES (?, NOW(3), NOW(3), '2.0.0', 'android')", {device}).ok());
    ASSERT_TRUE(db()->Exec("INSERT INTO daily_active (device_id, date) VALUES (?, '2025-03-07')", {device}).ok());
    ASSERT_TRUE(db()->Exec("INSERT INTO events (device_id, name, props, received_at) VALUES (?, 'x', '{}', NOW(3))",
                           {device}).ok());
    ASSERT_TRUE(db()->Exec("INSERT INTO feedbacks (device_id, content) VALUES (?, 'hi')", {device}).ok());
  }
  // Exact device_id matches summed over kTables; a device from AddClientRows reads 4 until it is
  // purged.
  int64_t RowsOf(const std::string& device) {
    int64_t n = 0;
    for (const char* t : kTables) {
      n += Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE device_id = '" + device + "'");
    }
    return n;
  }
};

TEST_F(DemoServiceTest, SeedWritesTheDaysSetAndReportsItsCounts) {
  // The seconds show in the marker but not in PurgeAt, which is 24 hours on, cut to the minute:
  // 2025-03-08 10:30.
  now = At(2025, 3, 7, 10, 30, 15);
  auto r = service().Seed();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Device and feedback counts are fixed; the event count depends on the generated set, so it is
  // checked against both the table and Generate for the same instant.
  EXPECT_EQ(r->Devices, 42);
  EXPECT_EQ(r->Feedbacks, 6);
  EXPECT_EQ(r->Events, DemoRows("events"));
  EXPECT_EQ(r->Events, static_cast<int64_t>(Generate(now).events.size()));
  EXPECT_EQ(r->PurgeAt, "2025-03-08 10:30");
  EXPECT_EQ(ToJson(r.value()).dump(),
            R"({"devices":42,"events":)" + std::to_string(r->Events) +
                R"(,"feedbacks":6,"purge_at":"2025-03-08 10:30"})");
  EXPECT_EQ(DemoRows("devices"), 42);
  EXPECT_EQ(DemoRows("feedbacks"), 6);

  // Every device active on its first day, each active day a session of 3 to 7 events that starts
  // with game_start.
  auto devices = db()->Query("SELECT device_id, first_seen FROM devices");
  ASSERT_TRUE(devices.ok());
  for (const auto& d : devices.value()) {
    // Each device's first day has a daily_active row and lies in the 29 days before the seeding
    // day, 2025-02-06 to 2025-03-06 (February 2025 has 28 days).
    const std::string day = pkg::timex::DayString(*d.TimeAt(1));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_active WHERE device_id = '" + d.String(0) +
                    "' AND date = '" + day + "'"), 1) << d.String(0);
    EXPECT_TRUE(day >= "2025-02-06" && day <= "2025-03-06") << day;
  }
  // Per active day, the event count and first event name of its session, whose id joins the date
  // and the number after "demo-d": demo-d01 on 2025-03-01 gives demo-s-2025-03-01-1; a day without
  // events counts 0 and fails the range check.
  auto per_day = Rows(
      "SELECT a.device_id, a.date, COUNT(e.id), "
      "(SELECT name FROM events f WHERE f.device_id = a.device_id AND f.session_id = "
      " CONCAT('demo-s-', a.date, '-', CAST(SUBSTRING(a.device_id, 7) AS UNSIGNED)) ORDER BY f.id LIMIT 1) "
      "FROM daily_active a LEFT JOIN events e ON e.device_id = a.device_id AND e.session_id = "
      " CONCAT('demo-s-', a.date, '-', CAST(SUBSTRING(a.device_id, 7) AS UNSIGNED)) "
      "GROUP BY a.device_id, a.date");
  ASSERT_FALSE(per_day.empty());
  for (const auto& row : per_day) {
    int n = std::stoi(row[2]);
    EXPECT_TRUE(n >= 3 && n <= 7) << row[0] << " " << row[1] << ": " << n;
    EXPECT_EQ(row[3], "game_start") << row[0] << " " << row[1];
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE device_id LIKE 'demo-%' AND session_id NOT IN "
                  "(SELECT CONCAT('demo-s-', date, '-', CAST(SUBSTRING(device_id, 7) AS UNSIGNED)) FROM daily_active)"),
            0);

  // Redis: seven online at the seeding second, the marker.
  const std::string unix = std::to_string(pkg::timex::UnixSeconds(now));
  // All seven share the seeding second as score, so ZRANGE lists them by name; the marker holds
  // the same Unix second.
  EXPECT_EQ(Online(), (std::vector<std::string>{"demo-d01", unix, "demo-d02", unix, "demo-d03", unix,
                                                "demo-d04", unix, "demo-d05", unix, "demo-d06", unix,
                                                "demo-d07", unix}));
  EXPECT_EQ(Marker(), unix);
  // The purge first, then the seeding: both mark 2025-02-06 .. 2025-03-07 dirty (the set reaches
  // into today) and drop today's cache.
  const std::pair<Instant, Instant> month{At(2025, 2, 6, 0, 0), At(2025, 3, 7, 0, 0)};
  EXPECT_EQ(marked, (std::vector<std::pair<Instant, Instant>>{month, month}));
  EXPECT_EQ(invalidated, (std::vector<std::string>{"2025-03-07", "2025-03-07"}));
}

TEST_F(DemoServiceTest, SeedingTwiceTheSameDayReplacesTheSameSet) {
  auto snapshot = [&] {
    return std::vector<std::vector<std::vector<std::string>>>{
        Rows("SELECT device_id, first_seen, last_seen, app_version, platform FROM devices ORDER BY device_id"),
        Rows("SELECT device_id, date FROM daily_active ORDER BY device_id, date"),
        Rows("SELECT device_id, session_id, app_version, platform, name, props, client_ts, received_at "
             "FROM events ORDER BY id"),
    };
  };
  auto feedbacks = [&] {
    return Rows("SELECT id, device_id, category, status, content, UNIX_TIMESTAMP(created_at), "
                "UNIX_TIMESTAMP(updated_at) FROM feedbacks ORDER BY id");
  };
  now = At(2025, 3, 7, 8, 0);
  ASSERT_TRUE(service().Seed().ok());
  const auto first = snapshot();
  const auto fb1 = feedbacks();
  // Same business day, 13 h 15 min later: devices, active days and events must come out identical,
  // while the feedbacks are written anew with the later time.
  now = At(2025, 3, 7, 21, 15);
  auto r = service().Seed();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(r->Events, static_cast<int64_t>(first[2].size()));
  const auto fb2 = feedbacks();
  ASSERT_EQ(fb2.size(), 6u);
  // Feedbacks get new ids; device, category, status and content match, created_at moves by the
  // 47700 seconds between the seedings, and updated_at equals it.
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_NE(fb2[k][0], fb1[k][0]) << "new rows";
    EXPECT_EQ(std::vector(fb2[k].begin() + 1, fb2[k].begin() + 5), std::vector(fb1[k].begin() + 1, fb1[k].begin() + 5));
    EXPECT_EQ(std::stod(fb2[k][5]) - std::stod(fb1[k][5]), 13 * 3600 + 15 * 60);
    EXPECT_EQ(fb2[k][5], fb2[k][6]);
  }
}

// Two instances (two services on one database) seeding and purging at the same moment: the
// outcome is one whole set or none, never a doubled or torn one.
TEST_F(DemoServiceTest, ConcurrentSeedingAndPurgingTakeTurns) {
  // A second Service on the same database and Redis, standing for another instance; the
  // repository's lock, held by Seed and Purge, has to make the two take turns.
  auto other = ServiceWith(redis());
  const auto events = static_cast<int64_t>(Generate(now).events.size());
  enum Op { kSeed, kPurge };
  struct Case {
    Op a, b;
  } cases[] = {{kSeed, kSeed}, {kSeed, kPurge}, {kPurge, kSeed}, {kPurge, kPurge}};
  // The cases run back to back on one database, so each starts from what the last left, e.g. the
  // whole set after seed/seed.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    auto run = [](Service& svc, Op op) {
      return op == kSeed ? (svc.Seed().ok() ? Error() : Error::New("seed failed")) : svc.Purge();
    };
    // The second operation starts on its own thread before the first runs here, so the two
    // overlap.
    auto second = std::async(std::launch::async, [&] { return run(*other, c.b); });
    EXPECT_TRUE(run(service(), c.a).ok());
    EXPECT_TRUE(second.get().ok());
    // Empty means no demo row in any table and no marker; whole means exactly the generated set
    // with a marker. Anything else is a torn or doubled state.
    const bool empty = DemoRows("devices") == 0 && DemoRows("events") == 0 && DemoRows("feedbacks") == 0 &&
                       DemoRows("daily_active") == 0 && Marker() == "(nil)";
    const bool whole = DemoRows("devices") == 42 && DemoRows("events") == events &&
                       DemoRows("feedbacks") == 6 && Marker() != "(nil)";
    EXPECT_TRUE(empty || whole) << "devices " << DemoRows("devices") << ", events " << DemoRows("events")
                                << ", feedbacks " << DemoRows("feedbacks") << ", marker " << Marker();
    // Two seedings must end whole and two purges empty; a mixed pair may end either way, depending
    // on which took the lock last.
    if (c.a == kSeed && c.b == kSeed) {
      EXPECT_TRUE(whole);
    }
    if (c.a == kPurge && c.b == kPurge) {
      EXPECT_TRUE(empty);
    }
  }
}

TEST_F(DemoServiceTest, PurgeRemovesEveryDemoRowAndTheRedisState) {
  AddClientRows("demo-x");       // a real client that calls itself demo-: demo data all the same
  AddClientRows("player-1");
  AddClientRows("Demo-Player");  // another letter case is not the demo mark
  // Of the online members only those starting with demo- are removed: player-1 stays, demo-d30
  // goes.
  ASSERT_TRUE(redis().Do({"ZADD", "online:devices", "100", "player-1", "100", "demo-d30"}).ok());
  ASSERT_TRUE(service().Seed().ok());
  marked.clear();
  invalidated.clear();

  // Half a minute into the next day, so the purge's today is 2025-03-08.
  now = At(2025, 3, 8, 0, 0, 30);
  ASSERT_TRUE(service().Purge().ok());
  for (const char* t : kTables) EXPECT_EQ(DemoRows(t), 0) << t;
  EXPECT_EQ(RowsOf("demo-x"), 0);
  EXPECT_EQ(RowsOf("player-1"), 4);
  EXPECT_EQ(RowsOf("Demo-Player"), 4);
  EXPECT_EQ(Online(), (std::vector<std::string>{"player-1", "100"}));
  EXPECT_EQ(Marker(), "(nil)");
  // From the first day of the set seeded the day before, which lies further back than 29 days.
  Instant first = now;
  // The earliest first_seen of the set seeded at the fixture's default time; lying before
  // 2025-02-07, the first of the 29 days before 2025-03-08, it shows the marked range follows the
  // rows rather than a fixed window.
  for (const auto& d : Generate(At(2025, 3, 7, 10, 30)).devices) first = std::min(first, d.FirstSeen);
  ASSERT_LT(first, At(2025, 2, 7, 0, 0));
  const std::pair<Instant, Instant> month{pkg::timex::StartOfDay(first), At(2025, 3, 8, 0, 0)};
  EXPECT_EQ(marked, (std::vector<std::pair<Instant, Instant>>{month}));
  EXPECT_EQ(invalidated, (std::vector<std::string>{"2025-03-08"}));
}

TEST_F(DemoServiceTest, PurgeStopsAtTheFirstFailingTable) {
  ASSERT_TRUE(service().Seed().ok());
  marked.clear();
  ASSERT_TRUE(db()->Exec("DROP TABLE daily_active").ok());
  auto err = service().Purge();
  // The purge fails after deleting events and before devices and feedbacks; the marker, the 14
  // entries of the online set (seven members with scores) and the hooks stay untouched.
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("daily_active"), std::string::npos) << err.text();
  EXPECT_EQ(DemoRows("events"), 0);
  EXPECT_EQ(DemoRows("devices"), 42);
  EXPECT_EQ(DemoRows("feedbacks"), 6);
  EXPECT_NE(Marker(), "(nil)");
  EXPECT_EQ(Online().size(), 14u);
  EXPECT_TRUE(marked.empty());
  // invalidated was not cleared: its two entries come from the purge and the seeding inside Seed.
  EXPECT_TRUE(invalidated.size() == 2u) << "only the seeding's";
}

TEST_F(DemoServiceTest, FailedInsertFailsTheSeedingAndLeavesNoMarker) {
  // A CHECK constraint rejects one event name of the generated set, so an events insert fails
  // after the devices are written; feedbacks, the online set and the marker are never written.
  ASSERT_TRUE(db()->Exec("ALTER TABLE events MODIFY name varchar(64) NOT NULL, "
                         "ADD CONSTRAINT no_battles CHECK (name <> 'battle_win')").ok());
  auto r = service().Seed();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(DemoRows("devices"), 42) << "rows written before the failing batch stay";
  EXPECT_EQ(DemoRows("feedbacks"), 0);
  EXPECT_EQ(Marker(), "(nil)");
  EXPECT_TRUE(Online().empty());
}

TEST_F(DemoServiceTest, RedisFailuresAreLoggedOrIgnored) {
  // Every Redis command fails; the forked child runs Seed and Purge with the logger on, its output
  // landing in child.out. Both must still succeed, with one logged ZADD failure carrying the error
  // text.
  DeadRedis dead;
  auto svc = ServiceWith(dead);
  auto child = RunForked([&] {
    pkg::logger::Init("info");
    auto r = svc->Seed();
    ExitChild(r.ok() && svc->Purge().ok() ? 0 : 1);
  });
  ASSERT_EQ(child.exit_code, 0) << child.out;
  auto zadd = LinesWith(child.out, "demo: seed online zset failed");
  ASSERT_EQ(zadd.size(), 1u) << child.out;
  EXPECT_NE(zadd[0].find("connection refused"), std::string::npos) << zadd[0];
  auto seeded = LinesWith(child.out, "demo: seeded");
  ASSERT_EQ(seeded.size(), 1u) << child.out;
  EXPECT_NE(seeded[0].find("\"devices\": 42"), std::string::npos) << seeded[0];
  EXPECT_NE(seeded[0].find("\"feedbacks\": 6"), std::string::npos) << seeded[0];
  // The child shares the database, so its purge leaves no demo device for the parent to see.
  EXPECT_EQ(DemoRows("devices"), 0) << "the purge still ran";
}

TEST_F(DemoServiceTest, AutoPurgeTickTable) {
  // The marker holds Unix seconds; the tick purges once it is at least 86400 seconds (kLifetime)
  // old: 86399 does not, 86400 does, and a future marker is kept.
  const Instant tick = At(2025, 3, 9, 12, 0);
  const int64_t t = pkg::timex::UnixSeconds(tick);
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // nullopt: no key
    bool purges;
    std::string marker_after;
  } cases[] = {
      {"no marker", std::nullopt, false, "(nil)"},
      {"23 h 59 min ago", std::to_string(t - 86400 + 60), false, std::to_string(t - 86400 + 60)},
      {"one second short", std::to_string(t - 86399), false, std::to_string(t - 86399)},
      {"exactly 24 h ago", std::to_string(t - 86400), true, "(nil)"},
      {"two days ago", std::to_string(t - 2 * 86400), true, "(nil)"},
      {"in the future", std::to_string(t + 5), false, std::to_string(t + 5)},
      {"with a plus sign", "+" + std::to_string(t - 86400), true, "(nil)"},
      {"not a number", "yesterday", false, "(nil)"},
      {"decimal", std::to_string(t - 90000) + ".5", false, "(nil)"},
      {"past 64 bits", "99999999999999999999", false, "(nil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds, which sets a fresh marker that the case then overwrites or deletes.
    ASSERT_TRUE(service().Seed().ok());
    if (c.marker) {
      ASSERT_TRUE(redis().Do({"SET", "demo:seeded_at", *c.marker}).ok());
    } else {
      ASSERT_TRUE(redis().Do({"DEL", "demo:seeded_at"}).ok());
    }
    service().AutoPurgeTick(tick);
    EXPECT_EQ(DemoRows("events") == 0, c.purges);
    // A marker that does not parse as a whole number (text, a decimal, past 64 bits) purges
    // nothing yet is deleted, while a leading plus sign parses.
    EXPECT_EQ(Marker(), c.marker_after);
  }
}

TEST_F(DemoServiceTest, AutoPurgeLogsFiringAndFailure) {
  ASSERT_TRUE(service().Seed().ok());
  // A marker of 1 is far past the lifetime, so the tick fires, and the purge fails on the dropped
  // devices table.
  ASSERT_TRUE(redis().Do({"SET", "demo:seeded_at", "1"}).ok());
  ASSERT_TRUE(db()->Exec("DROP TABLE devices").ok());
  auto child = RunForked([&] {
    pkg::logger::Init("info");
    service().AutoPurgeTick(At(2025, 3, 9, 12, 0));
    ExitChild(0);
  });
  ASSERT_EQ(child.exit_code, 0) << child.out;
  EXPECT_EQ(LinesWith(child.out, "demo: auto-purge firing (seeded >24h ago)").size(), 1u) << child.out;
  auto failed = LinesWith(child.out, "demo: auto-purge failed");
  ASSERT_EQ(failed.size(), 1u) << child.out;
  EXPECT_NE(failed[0].find("devices"), std::string::npos) << failed[0];
  EXPECT_EQ(Marker(), "1") << "the next tick tries again";
}

}  // namespace
}  // namespace internal::demo
