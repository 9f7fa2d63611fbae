// The real executable serves every domain's routes: catches a handler left out of the wiring.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "internal/database/testing/fixtures.h"
#include "pkg/mysql/mysql.h"
#include "pkg/timex/timex.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::HttpExchange;
using tests::support::ServerProcessTest;

// Same request layout as elsewhere: Connection: close, caller headers ending in CRLF, and
// Content-Length from the body.
std::string Request(const std::string& method, const std::string& path,
                    const std::string& headers, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With exceptions off, a body that is not JSON parses to a discarded value instead of throwing.
// ordered_json keeps the server's key order, so dump() can be compared with literal strings.
nlohmann::ordered_json Body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return nlohmann::ordered_json::parse(reply.substr(at == std::string::npos ? 0 : at + 4), nullptr, false);
}

// The initial admin's phone and password here are the ones SignIn sends.
const std::string kRootAdmin =
    "init_admin:\n  name: root\n  phone: \"13900000000\"\n  password: \"Secret123\"\n";

class WiringTest : public ServerProcessTest {
 protected:
  // Signs in as the initial admin of kRootAdmin; the Authorization header line, empty on failure.
  std::string SignIn() {
    const auto login = Body(HttpExchange(
        port(), Request("POST", "/admin/api/auth/login", "Content-Type: application/json\r\n",
                        R"({"phone":"13900000000","password":"Secret123"})")));
    EXPECT_EQ(login.value("code", -1), 0) << login.dump();
    if (login.value("code", -1) != 0) return "";
    return "Authorization: Bearer " + login["data"]["token"].get<std::string>() + "\r\n";
  }
};

// The admin, system config and ingest routes each answer through the real executable, and a batch
// without the app key is refused with 401001.
TEST_F(WiringTest, AccountsSysConfigAndIngestAreServed) {
  auto p = Start(WriteConfig("", kRootAdmin + "ingest:\n  app_key: e2e-key\n"));
  ASSERT_TRUE(p);
  const std::string auth = SignIn();
  ASSERT_FALSE(auth.empty());
  const auto sys = Body(HttpExchange(port(), Request("GET", "/admin/api/sys-config", auth, "")));
  // The whole body is compared, key order included, which ordered_json preserves.
  EXPECT_EQ(sys.dump(), R"({"code":0,"message":"success","data":{"timezone":"Asia/Shanghai"}})");
  const auto admins = Body(HttpExchange(port(), Request("GET", "/admin/api/admins", auth, "")));
  EXPECT_EQ(admins.value("code", -1), 0) << admins.dump();
  const auto alerts = Body(HttpExchange(port(), Request("GET", "/admin/api/alerts", auth, "")));
  EXPECT_EQ(alerts.value("code", -1), 0) << alerts.dump();

  const std::string key = "X-App-Key: e2e-key\r\nContent-Type: application/json\r\n";
  const auto events = Body(HttpExchange(
      port(), Request("POST", "/api/v1/events", key,
                      R"({"device_id":"dev-1","events":[{"name":"level_start"}]})")));
  EXPECT_EQ(events.value("code", -1), 0) << events.dump();
  const auto beat = Body(HttpExchange(
      port(), Request("POST", "/api/v1/heartbeat", key, R"({"device_id":"dev-1"})")));
  EXPECT_EQ(beat.value("code", -1), 0) << beat.dump();
  const auto no_key = Body(HttpExchange(
      port(), Request("POST", "/api/v1/events", "", R"({"device_id":"d","events":[]})")));
  EXPECT_EQ(no_key.value("code", -1), 401001) << no_key.dump();

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

// Walks feedback through seeding, list, reply, status change, screenshot, CSV export and purge,
// then checks that each change landed in the audit log.
TEST_F(WiringTest, FeedbackReviewAndDemoDataAreServed) {
  auto p = Start(WriteConfig("", kRootAdmin));
  ASSERT_TRUE(p);
  const std::string signed_in = SignIn();
  ASSERT_FALSE(signed_in.empty());
  const std::string auth = signed_in + "Content-Type: application/json\r\n";

  const auto seeded = Body(HttpExchange(port(), Request("POST", "/admin/api/demo-data", auth, "")));
  ASSERT_EQ(seeded.value("code", -1), 0) << seeded.dump();
  // Seeding reports 42 devices; the dashboard test adds the same 42 to its device count.
  EXPECT_EQ(seeded["data"]["devices"], 42);
  const auto list = Body(HttpExchange(port(), Request("GET", "/admin/api/feedbacks?page_size=100", auth, "")));
  ASSERT_EQ(list.value("code", -1), 0) << list.dump();
  EXPECT_EQ(list["data"]["total"], 6);
  // The first feedback's id as JSON text, used both in paths and in the expected audit target ids.
  const std::string one = "/admin/api/feedbacks/" + list["data"]["list"][0]["id"].dump();
  const auto reply = Body(HttpExchange(
      port(), Request("POST", one + "/reply", auth, R"({"admin_name":"root","content":"ok"})")));
  EXPECT_EQ(reply.dump(), R"({"code":0,"message":"success"})");
  const auto status = Body(HttpExchange(port(), Request("PUT", one + "/status", auth, R"({"status":"resolved"})")));
  EXPECT_EQ(status.dump(), R"({"code":0,"message":"success"})");
  const auto shot = Body(HttpExchange(port(), Request("GET", one + "/screenshot", auth, "")));
  // A seeded feedback without a screenshot gets the 404001 business code.
  EXPECT_EQ(shot.dump(), R"({"code":404001,"message":"no screenshot"})");
  // The download streams the whole list in chunks, each row as the console shows it.
  const std::string csv = HttpExchange(port(), Request("GET", "/admin/api/feedbacks/export", auth, ""));
  // The export is sent with chunked encoding, so the raw reply still holds chunk framing.
  EXPECT_NE(csv.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << csv;
  // The CSV starts with the UTF-8 byte order mark (EF BB BF) before its header row.
  EXPECT_NE(csv.find("\xEF\xBB\xBFID,类别,内容,版本,平台,状态,提交时间,设备,联系方式\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n" + list["data"]["list"][0]["id"].dump() + ","), std::string::npos) << csv;
  // The status changed to resolved above appears as its display label in the row.
  EXPECT_NE(csv.find(",已解决,"), std::string::npos) << csv;
  // A chunked body always ends with the zero-length chunk "0\r\n\r\n".
  EXPECT_TRUE(csv.ends_with("\r\n0\r\n\r\n")) << csv;
  const auto purged = Body(HttpExchange(port(), Request("DELETE", "/admin/api/demo-data", auth, "")));
  EXPECT_EQ(purged.dump(), R"({"code":0,"message":"success"})");

  // Changes in the game database are recorded in the admin database after they are made.
  const auto logs = Body(HttpExchange(port(), Request("GET", "/admin/api/audit-logs", auth, "")));
  // The change log's download reads feedback statuses by the feedback domain's labels.
  const std::string log_csv = HttpExchange(port(), Request("GET", "/admin/api/audit-logs/export", auth, ""));
  // The audit export shows the feedback status change using the feedback domain's label.
  EXPECT_NE(log_csv.find(",修改反馈状态,反馈 #"), std::string::npos) << log_csv;
  EXPECT_NE(log_csv.find(",状态改为「已解决」,127.0.0.1\r\n"), std::string::npos) << log_csv;
  std::vector<std::string> actions;
  for (const auto& e : logs["data"]["list"]) {
    // Demo actions have an empty target_id, which leaves two spaces in "demo.purge  {}".
    actions.push_back(e["action"].get<std::string>() + " " + e["target_id"].get<std::string>() + " " +
                      e["detail"].dump());
    EXPECT_EQ(e["client_ip"], "127.0.0.1");
    EXPECT_EQ(e["admin_name"], "root");
  }
  const std::string fb = list["data"]["list"][0]["id"].dump();
  // Newest first: purge, status change, note, seed. The seed's detail is the whole data object the
  // seeding call returned.
  const std::vector<std::string> want{
      "demo.purge  {}", "feedback.status " + fb + R"( {"status":"resolved"})",
      "feedback.note " + fb + R"( {"admin_name":"root","content":"ok"})",
      "demo.seed  " + seeded["data"].dump()};
  EXPECT_EQ(actions, want) << logs.dump();

  // The auto-purge job sleeps towards its first check; the stop wakes it.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  // The seed must have logged its line and the job must have stopped without error.
  EXPECT_NE(p->Stdout().find("demo: seeded"), std::string::npos) << p->Stdout();
  EXPECT_EQ(p->Stdout().find("background jobs stop error"), std::string::npos) << p->Stdout();
}

// Demo seeding goes through the dashboards' hooks: the daily rows of past days are rebuilt and
// today's cached overview is dropped; the hourly job stops with the process.
TEST_F(WiringTest, DashboardsSeeTheDemoDataAtOnce) {
  auto p = Start(WriteConfig("", kRootAdmin));
  ASSERT_TRUE(p);
  const std::string signed_in = SignIn();
  ASSERT_FALSE(signed_in.empty());
  const std::string auth = signed_in + "Content-Type: application/json\r\n";
  auto get = [&](const std::string& path) {
    return Body(HttpExchange(port(), Request("GET", path, auth, "")));
  };
  // Purging first keeps earlier demo data out of the baseline count.
  ASSERT_EQ(Body(HttpExchange(port(), Request("DELETE", "/admin/api/demo-data", auth, ""))).value("code", -1), 0);

  // This read fills the 60 s cache. The next read still has to see +42, so seeding must drop the
  // cached overview.
  const auto before = get("/admin/api/dashboard/overview?source=all");  // now cached for 60 s
  ASSERT_EQ(before.value("code", -1), 0) << before.dump();
  ASSERT_EQ(Body(HttpExchange(port(), Request("POST", "/admin/api/demo-data", auth, ""))).value("code", -1), 0);
  const auto after = get("/admin/api/dashboard/overview?source=all");
  EXPECT_EQ(after["data"]["total_devices"].get<int64_t>(),
            before["data"]["total_devices"].get<int64_t>() + 42) << after.dump();

  // The server's business zone is the default one.
  ASSERT_TRUE(pkg::timex::Init("Asia/Shanghai").ok());
  const auto now = pkg::timex::Now();
  // From 7 days ago to yesterday: only past days, which the chart serves from the rebuilt daily
  // rows.
  const std::string from = pkg::timex::DayString(now - std::chrono::hours(24 * 7));
  const std::string to = pkg::timex::DayString(now - std::chrono::hours(24));
  const auto chart = get("/admin/api/dashboard/chart?type=events&start=" + from + "&end=" + to);
  ASSERT_EQ(chart.value("code", -1), 0) << chart.dump();
  int64_t past_events = 0;
  for (const auto& point : chart["data"]["points"]) past_events += point["value"].get<int64_t>();
  // A sum above 0 shows the seeded history reached the past days' rows.
  EXPECT_GT(past_events, 0) << chart.dump();
  EXPECT_EQ(Body(HttpExchange(port(), Request("DELETE", "/admin/api/demo-data", auth, ""))).value("code", -1), 0);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  EXPECT_EQ(p->Stdout().find("background jobs stop error"), std::string::npos) << p->Stdout();
}

// The dashboards read on a pool of their own: a burst of them that holds every connection of it
// leaves ingest the game pool's. Both pools have two connections and give up waiting after 1 s.
TEST_F(WiringTest, ADashboardBurstLeavesIngestItsConnections) {
  // A token of at least 16 characters, as metrics.enabled requires.
  const std::string token = "e2e-metrics-token-7c41d9a2";
  auto p = Start(WriteConfig("", kRootAdmin + "ingest:\n  app_key: e2e-key\n" +
                                     "game_db:\n  max_open_conns: 2\n  pool_wait_seconds: 1\n" +
                                     "dashboard_db:\n  max_open_conns: 2\n  pool_wait_seconds: 1\n" +
                                     "metrics:\n  enabled: true\n  token: " + token + "\n"));
  ASSERT_TRUE(p);
  const std::string auth = SignIn();
  ASSERT_FALSE(auth.empty());

  // Past days of the events chart read daily_stats alone; a write lock held here stops each such
  // read on the connection it took.
  auto opts = internal::database::testing::OptionsFor(game());
  opts.max_open_conns = 1;
  opts.max_idle_conns = 1;
  auto locker = pkg::mysql::Open(opts);
  ASSERT_TRUE(locker.ok()) << locker.error().text();
  pkg::mysql::DB& lock = *locker.value();
  ASSERT_TRUE(lock.Exec("LOCK TABLES daily_stats WRITE").ok());
  // Sized before the threads start, so each thread writes into its own slot without the vector
  // reallocating.
  std::vector<std::string> charts(4);
  std::vector<std::thread> burst;
  for (auto& reply : charts) {
    burst.emplace_back([&, this] {
      // Four chart reads over past dates all query daily_stats. Only two can take a dashboard
      // connection and block on the lock; the other two wait in the pool.
      reply = HttpExchange(port(), Request("GET", "/admin/api/dashboard/chart?type=events&start=2025-01-01&end=2025-01-07",
                                           auth, ""));
    });
  }
  int64_t waiting = 0;
  // Polls up to 100 times at 50 ms (about 5 s) until two statements on daily_stats show in the
  // process list.
  for (int i = 0; i < 100 && waiting < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    auto n = server()->QueryRow(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE '%FROM daily_stats%'",
        {game().Database});
    ASSERT_TRUE(n.ok()) << n.error().text();
    waiting = n->Int(0);
  }
  // Exactly two, because the dashboard pool has two connections.
  EXPECT_EQ(waiting, 2) << "the dashboards' two connections wait on the lock";

  // Ingest succeeds while the dashboard pool is full, because it draws on the game pool.
  const auto events = Body(HttpExchange(
      port(), Request("POST", "/api/v1/events", "X-App-Key: e2e-key\r\nContent-Type: application/json\r\n",
                      R"({"device_id":"dev-1","events":[{"name":"level_start"}]})")));
  EXPECT_EQ(events.value("code", -1), 0) << events.dump();
  const std::string metrics =
      HttpExchange(port(), Request("GET", "/metrics", "Authorization: Bearer " + token + "\r\n", ""));
  // The gauge shows the dashboard pool's two connections in use.
  EXPECT_NE(metrics.find("\nmysql_pool_connections_in_use{pool=\"dashboard\"} 2\n"), std::string::npos)
      << metrics;

  // Releasing the lock lets the blocked reads finish, so every thread can be joined.
  EXPECT_TRUE(lock.Exec("UNLOCK TABLES").ok());
  for (auto& t : burst) t.join();
  int answered = 0;
  for (const auto& reply : charts) answered += Body(reply).value("code", -1) == 0;
  // The two reads that held connections succeed. Those that waited past 1 s for a connection may
  // get 500, so only two are required.
  EXPECT_GE(answered, 2);  // those that found no free connection within 1 s got 500

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

// Admin changes land in the change log with the client's address as the transport saw it (here
// forwarded by a trusted proxy); sign-in throttling holds across a restart, counted in Redis.
TEST_F(WiringTest, ChangesAreAuditedAndSignInIsThrottledAcrossRestarts) {
  const std::string server = "  port: " + std::to_string(port()) + "\n  trusted_proxies: [127.0.0.1]\n";
  const std::string config = WriteConfig(server, kRootAdmin);
  auto p = Start(config);
  ASSERT_TRUE(p);
  const std::string signed_in = SignIn();
  ASSERT_FALSE(signed_in.empty());
  const std::string auth =
      signed_in + "Content-Type: application/json\r\nX-Forwarded-For: 203.0.113.9\r\n";
  const auto created = Body(HttpExchange(
      port(), Request("POST", "/admin/api/admins", auth,
                      R"({"name":"op","phone":"13700000077","role":"operator","password":"Passw0rd1"})")));
  ASSERT_EQ(created.value("code", -1), 0) << created.dump();
  const std::string id = created["data"]["id"].dump();
  const auto role = Body(HttpExchange(
      port(), Request("PUT", "/admin/api/admins/" + id + "/role", auth, R"({"role":"viewer"})")));
  ASSERT_EQ(role.value("code", -1), 0) << role.dump();

  const auto logs = Body(HttpExchange(port(), Request("GET", "/admin/api/audit-logs", auth, "")));
  ASSERT_EQ(logs.value("code", -1), 0) << logs.dump();
  // Two entries: the creation and the role change. The list is newest first.
  ASSERT_EQ(logs["data"]["total"], 2) << logs.dump();
  const auto& newest = logs["data"]["list"][0];
  EXPECT_EQ(newest["action"], "admin.role");
  EXPECT_EQ(newest["admin_name"], "root");
  EXPECT_EQ(newest["target_type"], "admin");
  EXPECT_EQ(newest["target_id"], id);
  EXPECT_EQ(newest["client_ip"], "203.0.113.9");
  // The role change is logged with the old and new role and the admin's name.
  EXPECT_EQ(newest["detail"].dump(), R"({"name":"op","from":"operator","to":"viewer"})");
  EXPECT_EQ(logs["data"]["list"][1]["action"], "admin.create");
  // The new admin's password must not appear in any audit entry.
  EXPECT_EQ(logs.dump().find("Passw0rd1"), std::string::npos) << logs.dump();

  // From one forwarded address: five failures for the phone, then refusals even when right.
  const auto attempt = [&](const std::string& password) {
    return Body(HttpExchange(
        port(), Request("POST", "/admin/api/auth/login",
                        "Content-Type: application/json\r\nX-Forwarded-For: 198.51.100.4\r\n",
                        R"({"phone":"13700000077","password":")" + password + R"("})")));
  };
  // Five wrong passwords each give 401001. The sixth attempt is refused with 429001 even with the
  // right password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("Wrong1pass").value("code", -1), 401001) << i;
  const auto refused = attempt("Passw0rd1");
  EXPECT_EQ(refused.value("code", -1), 429001) << refused.dump();
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(15s), 0);
  EXPECT_NE(p->Stdout().find("登录尝试过多，已拒绝"), std::string::npos) << p->Stdout();
  // The wrong password must not appear in the server log.
  EXPECT_EQ(p->Stdout().find("Wrong1pass"), std::string::npos) << "no password in the log";

  // A fresh process with the same config still refuses, since the failure count is kept in Redis
  // rather than in the process.
  p = Start(config);
  ASSERT_TRUE(p);
  EXPECT_EQ(attempt("Passw0rd1").value("code", -1), 429001);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

}  // namespace
