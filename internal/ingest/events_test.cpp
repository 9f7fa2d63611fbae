// POST /api/v1/events and /api/v1/heartbeat on the real MariaDB and Redis.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/migrate.h"
#include "internal/ingest/testing/ingest_fixture.h"
#include "pkg/timex/timex.h"

namespace internal::ingest {
namespace {

using nlohmann::json;
using testing::IngestTest;

// Makes n events named ev0, ev1, … with ts 0, 1, …; members of extra are added or override.
// Batch(2, "d", {{"platform","iOS"}}) has device_id "d", events
// [{"name":"ev0","ts":0},{"name":"ev1","ts":1}] and platform "iOS".
json Batch(size_t n, const std::string& device = "dev-1", json extra = json::object()) {
  json events = json::array();
  for (size_t i = 0; i < n; ++i) events.push_back({{"name", "ev" + std::to_string(i)}, {"ts", i}});
  json b = {{"device_id", device}, {"events", events}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

json Envelope(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

class EventsTest : public IngestTest {
 protected:
  int64_t CountRows(const std::string& table) {
    // Rows returns every column as text, so the count is parsed back to a number.
    return std::stoll(Rows("SELECT COUNT(*) FROM " + table)[0][0]);
  }
  // Starts a rate-limit window late enough that a test of a few requests stays inside it.
  static void AvoidWindowEdge(int64_t window) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // With a 60 s window, at 57 s past the minute (57 > 55) it sleeps 3 s to the start of the next
    // window; at 55 s it does not sleep.
    if (s % window > window - 5) std::this_thread::sleep_for(std::chrono::seconds(window - s % window));
  }
};

TEST_F(EventsTest, ValidationTable) {
  // Raised before Build() so the twenty-odd requests of the table stay under the per-minute limit.
  cfg.EventsPerMin = 1000;
  Build();
  std::string name22x3;
  // This is 22 characters but 66 bytes. The name limit counts bytes, so this name is refused while
  // 64 ASCII bytes pass. Its first 33 bytes, 11 characters, likewise exceed the 32-byte
  // app_version limit.
  for (int i = 0; i < 22; ++i) name22x3 += "\xE4\xB8\xAD";  // 66 bytes, 22 characters
  json fiftieth_empty = Batch(60);
  // One bad event among 60 refuses the whole batch, and none of its events are stored.
  fiftieth_empty["events"][49]["name"] = "";
  json long_name = Batch(1);
  long_name["events"][0]["name"] = std::string(65, 'n');
  json name64 = Batch(1);
  name64["events"][0]["name"] = std::string(64, 'n');
  json wide_name = Batch(1);
  wide_name["events"][0]["name"] = name22x3;
  json ts_string = Batch(1);
  ts_string["events"][0]["ts"] = "1";

  const std::string count_msg = "events must contain 1..100 items";
  const std::string name_msg = "event name required (≤64 chars)";
  const struct {
    const char* name;
    std::string body;
    int status;
    json reply;
    int64_t stored;
  } cases[] = {
      {"100 events", Batch(100).dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 100}}}}, 100},
      {"101 events", Batch(101).dump(), 400, Envelope(400001, count_msg), 0},
      {"empty events", Batch(0).dump(), 400, Envelope(400001, count_msg), 0},
      {"no events member", R"({"device_id":"d"})", 400, Envelope(400001, count_msg), 0},
      {"device_id of 64 bytes", Batch(1, std::string(64, 'd')).dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 1}}}}, 1},
      {"device_id of 65 bytes", Batch(1, std::string(65, 'd')).dump(), 400, Envelope(400001, "device_id required"), 0},
      {"empty device_id", Batch(1, "").dump(), 400, Envelope(400001, "device_id required"), 0},
      {"name of 64 bytes", name64.dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 1}}}}, 1},
      {"name of 65 bytes", long_name.dump(), 400, Envelope(400001, name_msg), 0},
      {"name of 22 three-byte characters", wide_name.dump(), 400, Envelope(400001, name_msg), 0},
      {"50th name empty", fiftieth_empty.dump(), 400, Envelope(400001, name_msg), 0},
      // Texts past their columns: refused by name, never a 500 the client would retry.
      {"session_id of 64 bytes", Batch(1, "d", {{"session_id", std::string(64, 's')}}).dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 1}}}}, 1},
      {"session_id of 65 bytes", Batch(1, "d", {{"session_id", std::string(65, 's')}}).dump(), 400, Envelope(400001, "session_id longer than 64 bytes"), 0},
      {"app_version of 32 bytes", Batch(1, "d", {{"app_version", std::string(32, 'v')}}).dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 1}}}}, 1},
      {"app_version of 33 bytes", Batch(1, "d", {{"app_version", std::string(33, 'v')}}).dump(), 400, Envelope(400001, "app_version longer than 32 bytes"), 0},
      {"app_version of 11 three-byte characters", Batch(1, "d", {{"app_version", name22x3.substr(0, 33)}}).dump(), 400, Envelope(400001, "app_version longer than 32 bytes"), 0},
      {"platform of 32 bytes", Batch(1, "d", {{"platform", std::string(32, 'p')}}).dump(), 200, {{"code", 0}, {"message", "success"}, {"data", {{"accepted", 1}}}}, 1},
      {"platform of 33 bytes", Batch(1, "d", {{"platform", std::string(33, 'p')}}).dump(), 400, Envelope(400001, "platform longer than 32 bytes"), 0},
      {"ts as a string", ts_string.dump(), 400, Envelope(400001, "invalid json"), 0},
      {"empty body", "", 400, Envelope(400001, "invalid json"), 0},
      {"props an array", R"({"device_id":"d","events":[{"name":"a","props":[]}]})", 400, Envelope(400001, "invalid json"), 0},
  };
  for (const auto& c : cases) {
    // Rows stored by earlier accepted cases are counted before each request, so only this
    // request's rows are compared.
    int64_t before = CountRows("events");
    auto r = Post("/api/v1/events", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(CountRows("events") - before, c.stored) << c.name;
  }
}

TEST_F(EventsTest, BodyLimitIs256KiB) {
  cfg.EventsPerMin = 1000;
  Build();
  std::string body = Batch(1).dump();
  // Padded to exactly 262144 bytes, which is accepted. One byte more gives 413, and only the first
  // request's single event is stored.
  body.resize(256 * 1024, ' ');  // trailing white space keeps it valid JSON
  auto r = Post("/api/v1/events", body);
  EXPECT_EQ(r.status, 200);
  body.push_back(' ');
  r = Post("/api/v1/events", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Envelope(413001, "body exceeds 256KB"));
  EXPECT_EQ(CountRows("events"), 1);
}

TEST_F(EventsTest, StoresCanonicalPropsAndOneReceiveTime) {
  const std::string body =
      R"({"device_id":"dev-p","session_id":"s1","app_version":"1.0","platform":"Android","events":[)"
      R"({"name":"a"},{"name":"b","props":null},{"name":"c","props":{}},)"
      R"({"name":"d","props":{"b":1,"a":"x"}},)"
      R"({"name":"e","ts":-42,"props":{"big":9007199254740993,"u":18446744073709551615,"f":1.0,"g":2.50,"n":{"z":[1e2,0.1],"y":null}}}]})";
  auto r = Post("/api/v1/events", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // name, props, client_ts, session_id, platform, device_id, received_at
  auto rows = Rows("SELECT name, props, client_ts, session_id, platform, device_id, "
                   "CAST(received_at AS CHAR(30)) FROM events ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  // Props that are absent, null or empty are all stored as "{}". 1.0 becomes 1, 2.50 becomes 2.5
  // and 1e2 becomes 100, while integers past 2^53 stay exact.
  const char* want[] = {"{}", "{}", "{}", R"({"a":"x","b":1})",
                        R"({"big":9007199254740993,"f":1,"g":2.5,"n":{"y":null,"z":[100,0.1]},"u":18446744073709551615})"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][1], want[i]) << rows[i][0];
    // Every event of the batch shares the first row's received_at: one time for the whole batch.
    EXPECT_EQ(rows[i][6], rows[0][6]);
    EXPECT_EQ(rows[i][3], "s1");
    EXPECT_EQ(rows[i][4], "Android");
    EXPECT_EQ(rows[i][5], "dev-p");
  }
  // An event sent without ts is stored with client_ts 0; a negative ts is kept as sent.
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[4][2], "-42");
}

TEST_F(EventsTest, DeviceRowFollowsBatchesAndHeartbeats) {
  cfg.HeartbeatPerMin = 100;
  cfg.EventsPerMin = 100;
  Build();
  // Indexes of the columns the device query returns.
  enum { kFirst, kLast, kVersion, kPlatform };
  auto device = [&] {
    return Rows("SELECT CAST(first_seen AS CHAR(30)), CAST(last_seen AS CHAR(30)), app_version, platform "
                "FROM devices WHERE device_id='dev-d'");
  };
  ASSERT_EQ(Post("/api/v1/events", Batch(1, "dev-d", {{"app_version", "1.0"}, {"platform", "iOS"}}).dump()).status, 200);
  auto first = device();
  ASSERT_EQ(first.size(), 1u);
  // A new device's first_seen and last_seen are the same instant.
  EXPECT_EQ(first[0][kFirst], first[0][kLast]);
  EXPECT_EQ(first[0][kPlatform], "iOS");

  // The pause makes the next last_seen strictly later. Both times are compared as text of one
  // format, which orders like the times themselves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Empty platform keeps the stored one; a new version replaces the old.
  ASSERT_EQ(Post("/api/v1/events", Batch(1, "dev-d", {{"app_version", "1.1"}, {"platform", ""}}).dump()).status, 200);
  auto second = device();
  EXPECT_EQ(second[0][kFirst], first[0][kFirst]);
  EXPECT_GT(second[0][kLast], first[0][kLast]);
  EXPECT_EQ(second[0][kVersion], "1.1");
  EXPECT_EQ(second[0][kPlatform], "iOS");

  // A heartbeat never changes the platform, even when it sends one; an empty version is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Post("/api/v1/heartbeat", R"({"device_id":"dev-d","platform":"Linux"})").status, 200);
  auto third = device();
  EXPECT_GT(third[0][kLast], second[0][kLast]);
  EXPECT_EQ(third[0][kVersion], "1.1");
  EXPECT_EQ(third[0][kPlatform], "iOS");

  // A heartbeat of a device never seen creates it with an empty platform; a batch fills it in.
  ASSERT_EQ(Post("/api/v1/heartbeat", R"({"device_id":"dev-h","app_version":"2.0"})").status, 200);
  // The comparison reads back "1" when this single heartbeat created the row.
  auto h = Rows("SELECT app_version, platform, first_seen = last_seen FROM devices WHERE device_id='dev-h'");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0][0], "2.0");
  EXPECT_EQ(h[0][1], "");
  EXPECT_EQ(h[0][2], "1");
  ASSERT_EQ(Post("/api/v1/events", Batch(1, "dev-h", {{"platform", "Windows"}}).dump()).status, 200);
  EXPECT_EQ(Rows("SELECT platform FROM devices WHERE device_id='dev-h'")[0][0], "Windows");
}

TEST_F(EventsTest, HeartbeatDailyActivityAndOnlineSet) {
  cfg.HeartbeatPerMin = 100;
  Build();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Scores are in seconds: one member is 601 s old, one 600 s old and one 590 s old, to show where
  // the heartbeat's cleanup cuts.
  ASSERT_TRUE(redis()->Do({"ZADD", "online:devices", std::to_string(now - 601), "stale-a", std::to_string(now - 600),
                           "stale-b", std::to_string(now - 590), "recent"}).ok());
  for (int i = 0; i < 3; ++i) {
    auto r = Post("/api/v1/heartbeat", R"({"device_id":"dev-a","session_id":"s"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, Envelope(0, "success"));
  }
  // Three heartbeats on one day give one daily_active row, dated by the business-zone day from
  // pkg::timex.
  auto days = Rows("SELECT date FROM daily_active WHERE device_id='dev-a'");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0][0], pkg::timex::DayString(pkg::timex::Now()));

  auto members = redis()->Do({"ZRANGE", "online:devices", "0", "-1", "WITHSCORES"});
  ASSERT_TRUE(members.ok());
  std::map<std::string, int64_t> scores;
  for (size_t i = 0; i + 1 < members->elements.size(); i += 2)
    scores[members->elements[i].str] = std::stoll(members->elements[i + 1].str);
  // Members 600 s or more behind are gone after the heartbeats, while the one 590 s behind stays.
  EXPECT_EQ(scores.count("stale-a"), 0u);
  EXPECT_EQ(scores.count("stale-b"), 0u);
  EXPECT_EQ(scores.count("recent"), 1u);
  ASSERT_EQ(scores.count("dev-a"), 1u);
  // The device's score is the heartbeat time in seconds, within 2 s of the time read before.
  EXPECT_NEAR(static_cast<double>(scores["dev-a"]), static_cast<double>(now), 2);
}

TEST_F(EventsTest, HeartbeatValidation) {
  cfg.HeartbeatPerMin = 100;
  Build();
  std::string at_limit = R"({"device_id":"dev-l"})";
  // The heartbeat body limit is 4096 bytes. One byte more is answered as invalid JSON with 400,
  // not with the 413 of the events route.
  at_limit.resize(4096, ' ');
  std::string over = at_limit + " ";
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"4096 bytes", at_limit, 200, "success"},
      {"4097 bytes", over, 400, "invalid json"},
      {"empty", "", 400, "invalid json"},
      {"device_id a number", R"({"device_id":7})", 400, "invalid json"},
      {"no device_id", R"({"app_version":"1"})", 400, "device_id required"},
      {"device_id of 65 bytes", R"({"device_id":")" + std::string(65, 'd') + "\"}", 400, "device_id required"},
      {"app_version of 33 bytes", R"({"device_id":"dev-v","app_version":")" + std::string(33, 'v') + "\"}", 400,
       "app_version longer than 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/v1/heartbeat", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Each refusal uses code 400001 with its own message.
    EXPECT_EQ(r.body, Envelope(c.status == 200 ? 0 : 400001, c.message)) << c.name;
  }
  // Only the 4096-byte case succeeded, so a refused heartbeat writes no row to either table.
  EXPECT_EQ(CountRows("daily_active"), 1);
  EXPECT_EQ(CountRows("devices"), 1);
}

TEST_F(EventsTest, RateLimitCountersInRedis) {
  AvoidWindowEdge(60);
  cfg.EventsPerMin = 10;
  Build();
  // Ten requests use up the limit of 10 for this window.
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(Post("/api/v1/events", Batch(1).dump()).status, 200) << i;
  auto r = Post("/api/v1/events", Batch(1).dump());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, Envelope(429001, "rate limit exceeded"));
  EXPECT_EQ(CountRows("events"), 10);
  // Another address and another bucket have their own counters.
  EXPECT_EQ(Post("/api/v1/events", Batch(1).dump(), "application/json", "198.51.100.11").status, 200);
  EXPECT_EQ(Post("/api/v1/heartbeat", R"({"device_id":"x"})").status, 200);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Keys are rl:<bucket>:<address>:<seconds / window>. The events counter reads 11 because the
  // refused eleventh request was counted as well.
  const std::string key = "rl:events:198.51.100.10:" + std::to_string(now / 60);
  EXPECT_EQ(redis()->Do({"GET", key})->str, "11");
  auto ttl = redis()->Do({"TTL", key});
  // TTL in whole seconds for the 60 s window, allowing for the time passed since the counter was
  // made.
  EXPECT_GE(ttl->integer, 55);
  EXPECT_LE(ttl->integer, 61);
  // Milliseconds left: above window length, at most window + 1 s, right after creation.
  auto hb_ttl = redis()->Do({"PTTL", "rl:heartbeat:198.51.100.10:" + std::to_string(now / 60)});
  // Over 60000 ms and at most 61000 ms: the heartbeat key lives up to one second past its window.
  EXPECT_GT(hb_ttl->integer, 60000);
  EXPECT_LE(hb_ttl->integer, 61000);

  // A feedback submission counts in a 600 s window, keyed by now / 600, with the same extra
  // second.
  ASSERT_EQ(PostForm({{"content", "hi", ""}}).status, 200);
  auto fb_ttl = redis()->Do({"PTTL", "rl:feedback:198.51.100.10:" + std::to_string(now / 600)});
  EXPECT_GT(fb_ttl->integer, 600000);
  EXPECT_LE(fb_ttl->integer, 601000);
}

TEST_F(EventsTest, WithoutRedisIngestStillAnswersAndStores) {
  cfg.EventsPerMin = 1;
  cfg.HeartbeatPerMin = 1;
  Build();
  // Skipped when the test Redis cannot be stopped from here.
  if (!StopRedis()) GTEST_SKIP() << "TEST_SERVICES_DIR not set: cannot stop the test Redis";
  ::testing::internal::CaptureStdout();
  // Three rounds of two events give 6 rows; one device and one day give one row each in devices
  // and daily_active.
  for (int i = 0; i < 3; ++i) {  // limits of 1 are not enforced while Redis is away
    EXPECT_EQ(Post("/api/v1/events", Batch(2, "dev-r").dump()).status, 200);
    EXPECT_EQ(Post("/api/v1/heartbeat", R"({"device_id":"dev-r"})").status, 200);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // The failed Redis call is logged to standard output; the client still gets 200.
  EXPECT_NE(out.find("ingest: heartbeat zadd failed"), std::string::npos);
  EXPECT_EQ(CountRows("events"), 6);
  EXPECT_EQ(CountRows("daily_active"), 1);
  EXPECT_EQ(CountRows("devices"), 1);
}

TEST_F(EventsTest, DatabaseFailures) {
  cfg.EventsPerMin = 100;
  cfg.HeartbeatPerMin = 100;
  Build();
  // Each case drops one table. Losing events gives 500 with no device row. Losing devices after
  // the events insert still answers 200, with 3 events stored. Losing daily_active gives 500 with
  // no device row.
  const struct {
    const char* name;
    const char* drop;
    const char* path;
    std::string body;
    int status;
    const char* log_line;
    const char* untouched;  // table that must stay empty
    int64_t events_stored;
  } cases[] = {
      {"events insert fails", "events", "/api/v1/events", Batch(3, "dev-f").dump(), 500,
       "ingest: insert events failed", "devices", 0},
      {"device upsert fails after the insert", "devices", "/api/v1/events", Batch(3, "dev-f").dump(), 200,
       "ingest: upsert device failed", nullptr, 3},
      {"daily activity fails", "daily_active", "/api/v1/heartbeat", R"({"device_id":"dev-f"})", 500,
       "ingest: upsert daily_active failed", "devices", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db()->Exec(std::string("DROP TABLE IF EXISTS ") + c.drop).ok());
    ::testing::internal::CaptureStdout();
    auto r = Post(c.path, c.body);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(r.body, Envelope(500001, "store failed")) << c.name;
    }
    EXPECT_NE(out.find(c.log_line), std::string::npos) << c.name;
    if (c.untouched != nullptr) {
      EXPECT_EQ(CountRows(c.untouched), 0) << c.name;
    }
    // The events table cannot be counted while it is dropped.
    if (std::string(c.drop) != "events") {
      EXPECT_EQ(CountRows("events"), c.events_stored) << c.name;
    }
    // Migrating again recreates the dropped table, and the deletes empty all three, so each case
    // starts from empty tables.
    ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
    for (const char* t : {"events", "devices", "daily_active"}) ASSERT_TRUE(db()->Exec(std::string("DELETE FROM ") + t).ok());
  }
}

TEST_F(EventsTest, GuardsComeFirst) {
  // With an empty app key even a valid batch gets 503.
  cfg.AppKey = "";
  Build();
  auto r = Post("/api/v1/events", Batch(1).dump());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Envelope(503001, "ingest not configured"));
  cfg.AppKey = app_key;
  Build();
  // With the key restored but left off the request, the heartbeat gets 401 and writes no
  // daily_active row.
  r = Post("/api/v1/heartbeat", R"({"device_id":"x"})", "application/json", "198.51.100.10", /*with_key=*/false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, Envelope(401001, "invalid app key"));
  EXPECT_EQ(CountRows("daily_active"), 0);
}

}  // namespace
}  // namespace internal::ingest
