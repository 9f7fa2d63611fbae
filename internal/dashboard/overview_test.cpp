// The overview and the version list on the real MariaDB and Redis: audiences, the 60-second cache,
// the online count and the role guard.
#include <gtest/gtest.h>

#include "internal/dashboard/service.h"
#include "internal/dashboard/testing/fixture.h"

namespace internal::dashboard {
namespace {

using nlohmann::ordered_json;
using testing::At;

class OverviewTest : public testing::DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture is started with the UTC time zone, so every business day in these tests runs
    // from midnight to midnight UTC.
    Start("UTC");
    now = At(2025, 3, 7, 10, 30);
  }

  // Devices, activity and events of 2025-03-07 (today) and the day before.
  void Seed() {
    const auto today = At(2025, 3, 7, 0, 0);
    // One millisecond before today starts, so this tests the day boundary: rows at this instant
    // count as yesterday, and rows at 00:00 count as today.
    const auto yesterday = At(2025, 3, 6, 23, 59, 59, 999);
    Device("p-old", "Android", "1.2.0", yesterday);
    Device("p-new", "iOS", "1.10.0", today);
    Device("ed-new", "UnityEditor", "1.2.0", At(2025, 3, 7, 9, 0));
    // A device with an empty platform and version still counts in the default player audience. It
    // is one of the four player devices.
    Device("blank", "", "", At(2025, 3, 7, 9, 0));
    Device("lit-all", "Android", "all", At(2025, 3, 7, 9, 0));
    Active("p-old", "2025-03-07");
    Active("ed-new", "2025-03-07");
    Active("ghost", "2025-03-07");  // no device row: never counted
    Active("p-new", "2025-03-06");
    Event("p-old", "login", "{}", today);
    Event("p-old", "login", "{}", At(2025, 3, 7, 10, 0));
    Event("p-new", "battle_end", "{}", At(2025, 3, 7, 10, 0), "1.10.0", "iOS");
    Event("ed-new", "login", "{}", At(2025, 3, 7, 10, 0), "1.2.0", "UnityEditor");
    Event("ed-new", "debug", "{}", At(2025, 3, 7, 10, 0), "1.2.0", "UnityEditor");
    Event("lit-all", "login", "{}", At(2025, 3, 7, 10, 0), "all");
    Event("p-old", "login", "{}", yesterday);  // before today: left out
  }
};

// Worked default case, for the player audience with no version filter. The editor device is
// excluded, which leaves p-old, p-new, blank and lit-all, so the total is 4. Of these, three were
// created today, so new_today is 3. Only p-old is active today, so active_today is 1. The four
// events today are p-old's two logins, p-new's battle_end and lit-all's login.
TEST_F(OverviewTest, AudiencesAndVersions) {
  Seed();
  struct Case {
    const char* query;
    int64_t total, fresh, active, events;
    ordered_json top;
  } cases[] = {
      {"", 4, 3, 1, 4, {{{"name", "login"}, {"count", 3}}, {{"name", "battle_end"}, {"count", 1}}}},
      {"?source=player",
       4,
       3,
       1,
       4,
       {{{"name", "login"}, {"count", 3}}, {{"name", "battle_end"}, {"count", 1}}}},
      {"?source=ALL",
       4,
       3,
       1,
       4,
       {{{"name", "login"}, {"count", 3}}, {{"name", "battle_end"}, {"count", 1}}}},
      {"?source=All",
       4,
       3,
       1,
       4,
       {{{"name", "login"}, {"count", 3}}, {{"name", "battle_end"}, {"count", 1}}}},
      {"?source=all",
       5,
       4,
       2,
       6,
       {{{"name", "login"}, {"count", 4}},
        {{"name", "battle_end"}, {"count", 1}},
        {{"name", "debug"}, {"count", 1}}}},
      {"?version=1.2.0", 1, 0, 1, 2, {{{"name", "login"}, {"count", 2}}}},
      {"?source=all&version=1.2.0",
       2,
       1,
       2,
       4,
       {{{"name", "login"}, {"count", 3}}, {{"name", "debug"}, {"count", 1}}}},
      // A literal version "all" is a version like any other.
      {"?version=all", 1, 1, 0, 1, {{{"name", "login"}, {"count", 1}}}},
      {"?version=9.9.9", 0, 0, 0, 0, ordered_json::array()},
  };
  // Each case runs as its own request against the same seeded data. SCOPED_TRACE tags any failure
  // with the query string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto d = Data(std::string("/admin/api/dashboard/overview") + c.query);
    std::vector<std::string> keys;
    // ordered_json keeps the response's key order, so this checks the order of the fields as well
    // as their names.
    for (const auto& [k, _] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cache_ttl", "total_devices", "new_today", "online_now",
                                              "active_today", "events_today", "top_events"}));
    EXPECT_EQ(d["cache_ttl"], 60);
    EXPECT_EQ(d["total_devices"], c.total);
    EXPECT_EQ(d["new_today"], c.fresh);
    EXPECT_EQ(d["active_today"], c.active);
    EXPECT_EQ(d["events_today"], c.events);
    // Equal counts come in the database's order.
    if (c.top.size() == 3) {
      ASSERT_EQ(d["top_events"].size(), 3u);
      EXPECT_EQ(d["top_events"][0], c.top[0]);
    } else {
      EXPECT_EQ(d["top_events"], c.top);
    }
  }
}

TEST_F(OverviewTest, EmptyIsZerosAndAnArray) {
  // With no rows at all, every count is 0 and top_events is an empty array, not null or missing.
  // The exact serialised text is compared.
  auto d = Data("/admin/api/dashboard/overview");
  EXPECT_EQ(d.dump(), R"({"cache_ttl":60,"total_devices":0,"new_today":0,"online_now":0,"active_today":0,)"
                      R"("events_today":0,"top_events":[]})");
}

TEST_F(OverviewTest, CachedForSixtySecondsPerDayAudienceAndVersion) {
  Seed();
  const auto first = Data("/admin/api/dashboard/overview");
  // The cache key is day, then audience, then version. An unfiltered version appears as "all".
  const std::string key = "admin:stats:daily:v4:2025-03-07:player:all";
  auto hash = redis().Do({"HGETALL", key});
  ASSERT_TRUE(hash.ok());
  std::map<std::string, std::string> fields;
  // HGETALL replies with field and value alternating. The i + 1 bound stops an odd-length reply
  // from reading past the end.
  for (size_t i = 0; i + 1 < hash->elements.size(); i += 2)
    fields[hash->elements[i].str] = hash->elements[i + 1].str;
  // The hash stores neither cache_ttl nor online_now. top_events is kept as a JSON string, and the
  // counts are kept as decimal text.
  EXPECT_EQ(fields, (std::map<std::string, std::string>{
                        {"active_today", "1"},
                        {"events_today", "4"},
                        {"new_today", "3"},
                        {"top_events", R"([{"name":"login","count":3},{"name":"battle_end","count":1}])"},
                        {"total_devices", "4"}}));
  auto ttl = redis().Do({"TTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 55);
  EXPECT_LE(ttl->integer, 60);

  // New rows do not show while the entry lives.
  Event("p-old", "login", "{}", At(2025, 3, 7, 10, 1));
  // The 10:01 login is in the database, but the cached entry still answers with the old figures.
  EXPECT_EQ(Data("/admin/api/dashboard/overview"), first);
  // Once it is gone (expired), the figures are computed afresh.
  ASSERT_TRUE(redis().Do({"DEL", key}).ok());
  // With the entry deleted, the new login is counted: 4 plus 1 gives 5.
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["events_today"], 5);

  // The literal version "all" has an entry of its own, apart from the unfiltered one.
  EXPECT_EQ(Data("/admin/api/dashboard/overview?version=all")["total_devices"], 1);
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["total_devices"], 4);
  // A literal version "all" is stored under "=all", so it cannot collide with the unfiltered key
  // that ends in "all".
  EXPECT_EQ(redis().Do({"EXISTS", "admin:stats:daily:v4:2025-03-07:player:=all"})->integer, 1);
  // This request creates the all-audience unfiltered entry, so the invalidation below has two
  // unfiltered entries to drop.
  Data("/admin/api/dashboard/overview?source=all");

  // Invalidation drops both unfiltered entries; a filtered one stays until it expires.
  InvalidateOverviewCache(redis(), "2025-03-07");
  EXPECT_EQ(redis().Do({"EXISTS", key})->integer, 0);
  EXPECT_EQ(redis().Do({"EXISTS", "admin:stats:daily:v4:2025-03-07:all:all"})->integer, 0);
  EXPECT_EQ(redis().Do({"EXISTS", "admin:stats:daily:v4:2025-03-07:player:=all"})->integer, 1);

  // A new business day has a key of its own.
  now = At(2025, 3, 8, 0, 0);
  // Moving the clock to 2025-03-08 selects a new key. No events exist on that day, so the count is
  // 0.
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["events_today"], 0);
}

// The hash is written by hand with no expiry. Each case overwrites both fields and leaves
// new_today absent.
TEST_F(OverviewTest, CachedValuesParsedLeniently) {
  const std::string key = "admin:stats:daily:v4:2025-03-07:player:all";
  const struct {
    const char* total;
    const char* top;
    int64_t want_total;
    ordered_json want_top;
  } cases[] = {
      {"12", R"([{"name":"a","count":2}])", 12, {{{"name", "a"}, {"count", 2}}}},
      {"+7", "[]", 7, ordered_json::array()},
      {"abc", "{}", 0, ordered_json::array()},
      {"1.5", "not json", 0, ordered_json::array()},
      {"99999999999999999999", R"([{"name":1,"count":2}])", 0, ordered_json::array()},
      {"-3", R"([{"name":"a","count":1.5}])", -3, ordered_json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    ASSERT_TRUE(redis().Do({"HSET", key, "total_devices", c.total, "top_events", c.top}).ok());
    auto d = Data("/admin/api/dashboard/overview");
    EXPECT_EQ(d["total_devices"], c.want_total);
    EXPECT_EQ(d["new_today"], 0);  // missing field
    EXPECT_EQ(d["top_events"], c.want_top);
  }
}

// A Redis that fails every command.
class DeadRedis : public pkg::redis::Client {
 public:
  // Every call is counted and fails. This lets the test check how many Redis commands one request
  // issues.
  pkg::errors::Result<pkg::redis::Reply> Do(const std::vector<std::string>&) override {
    ++calls;
    return pkg::errors::Error::New("dial tcp 127.0.0.1:1: connection refused");
  }
  void Close() override {}
  int calls = 0;
};

TEST_F(OverviewTest, WithoutRedisEveryRequestIsComputed) {
  Seed();
  Online("p-old", pkg::timex::UnixSeconds(now));
  DeadRedis dead;
  Repository repo(*db());
  Service service(repo, dead, exec(), [this] { return now; });
  for (int i = 0; i < 2; ++i) {
    auto d = service.GetOverview("", "");
    // A Redis failure does not fail the request. The overview is computed from the database each
    // time.
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->TotalDevices, 4);
    EXPECT_EQ(d->EventsToday, 4);
    // online_now comes from Redis alone. With Redis down, it is 0 even though p-old was marked
    // online at this very second.
    EXPECT_EQ(d->OnlineNow, 0);
  }
  // Two requests with four commands each give 8.
  EXPECT_EQ(dead.calls, 8);  // HGETALL, HSET, EXPIRE, ZCOUNT each time
  // Invalidation is called on the failing client, and nothing here checks its result.
  InvalidateOverviewCache(dead, "2025-03-07");
}

TEST_F(OverviewTest, OnlineWithinOneHundredTwentySecondsOnHitsAndMisses) {
  const int64_t t = pkg::timex::UnixSeconds(now);
  Online("at-120", t - 120);
  Online("at-121", t - 121);
  Online("ahead", t + 5);
  // The lower bound is inclusive and there is no upper bound in effect. at-120 and ahead (5 s in
  // the future) count, while at-121 does not, which gives 2.
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["online_now"], 2);  // miss
  Online("fresh", t);
  // The daily figures come from the cache, but online_now is counted again on every request.
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["online_now"], 3);  // hit, counted afresh
  EXPECT_EQ(Data("/admin/api/dashboard/overview?source=all&version=x")["online_now"], 3);
  auto cached = redis().Do({"HGETALL", "admin:stats:daily:v4:2025-03-07:player:all"});
  ASSERT_TRUE(cached.ok());
  // online_now is never written into the cached hash.
  for (const auto& el : cached->elements) EXPECT_NE(el.str, "online_now");
}

TEST_F(OverviewTest, VersionsDescendingTextOrderFromEveryEvent) {
  // With no events, the version list is an empty array.
  EXPECT_EQ(Data("/admin/api/dashboard/versions"), ordered_json::array());
  const auto at = At(2025, 3, 1, 8, 0);
  Event("a", "x", "{}", at, "1.9.0");
  Event("a", "x", "{}", at, "1.10.0", "UnityEditor");
  Event("demo-d01", "x", "{}", at, "2.0.0");
  Event("a", "x", "{}", at, "1.9.0");
  Event("a", "x", "{}", at, "");
  // Versions are distinct, the empty version is dropped, and editor and demo-device events are
  // included. The sort is descending by text, so "1.9.0" comes before "1.10.0".
  EXPECT_EQ(Data("/admin/api/dashboard/versions"), (ordered_json{"2.0.0", "1.9.0", "1.10.0"}));
}

TEST_F(OverviewTest, EveryRoleReadsEveryDashboard) {
  for (const char* path : {"/admin/api/dashboard/overview", "/admin/api/dashboard/versions",
                           "/admin/api/dashboard/chart?type=events&start=2025-03-07&end=2025-03-07",
                           "/admin/api/dashboard/errors", "/admin/api/dashboard/gameplay"}) {
    // Roles 1, 2 and 3 all get 200 on every dashboard endpoint.
    for (int8_t role : {1, 2, 3}) {
      auto r = Get(path, role);
      EXPECT_EQ(r.status, 200) << path << " role " << int(role) << ": " << r.body;
    }
  }
}

TEST_F(OverviewTest, DatabaseFailuresAnswerFixedMessages) {
  // Dropping the events table makes every listed endpoint fail in the database.
  ASSERT_TRUE(db()->Exec("DROP TABLE events").ok());
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/admin/api/dashboard/overview", "get overview failed"},
      {"/admin/api/dashboard/versions", "get versions failed"},
      {"/admin/api/dashboard/errors", "get errors failed"},
      {"/admin/api/dashboard/gameplay", "get gameplay failed"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 500) << c.path;
    // The body holds only the fixed code 500001 and the endpoint's message, with no database error
    // text.
    EXPECT_EQ(r.json, (ordered_json{{"code", 500001}, {"message", c.message}})) << c.path;
  }
  // Nothing was cached.
  EXPECT_EQ(redis().Do({"EXISTS", "admin:stats:daily:v4:2025-03-07:player:all"})->integer, 0);
}

// A failed active count still lets the overview answer, but its 0 is not a figure to keep: the
// next request computes it again and, once the count works, caches the true value.
TEST_F(OverviewTest, ActiveCountFailureShowsZeroAndIsNotCached) {
  Seed();
  ASSERT_TRUE(db()->Exec("RENAME TABLE daily_active TO daily_active_away").ok());
  auto d = Data("/admin/api/dashboard/overview");
  EXPECT_EQ(d["active_today"], 0);
  EXPECT_EQ(d["total_devices"], 4);
  // A failed active count leaves the whole entry unwritten, not just that field.
  EXPECT_EQ(redis().Do({"EXISTS", "admin:stats:daily:v4:2025-03-07:player:all"})->integer, 0);

  ASSERT_TRUE(db()->Exec("RENAME TABLE daily_active_away TO daily_active").ok());
  EXPECT_EQ(Data("/admin/api/dashboard/overview")["active_today"], 1);
  // With the table back, the next request computes 1 and stores it in the hash as "1".
  EXPECT_EQ(redis().Do({"HGET", "admin:stats:daily:v4:2025-03-07:player:all", "active_today"})->str, "1");
}

}  // namespace
}  // namespace internal::dashboard
