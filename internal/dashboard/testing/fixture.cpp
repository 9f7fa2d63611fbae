// Test fixture for the dashboards on the real MariaDB and Redis.
#include "internal/dashboard/testing/fixture.h"

#include <cctz/civil_time.h>

#include "internal/api/router.h"
#include "internal/api/routes.h"
#include "internal/api/testing/exchange.h"
#include "internal/database/migrate.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard::testing {

// The early return leaves the test skipped or failed as the MySQL base fixture left it, before any
// Redis client is made or the schema migrated.
void DashboardTest::SetUp() {
  MySQLTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto rcfg = database::testing::TestRedis();
  if (!rcfg) GTEST_SKIP() << "TEST_REDIS_ADDR not set: run through `make test`";
  pkg::redis::Options ro;
  ro.addr = rcfg->Addr;
  ro.password = rcfg->Password;
  ro.db = rcfg->DB;
  auto client = pkg::redis::New(ro);
  ASSERT_TRUE(client.ok()) << client.error().text();
  redis_ = client.value();
  // FLUSHDB empties the selected Redis database, so the online set and cached overviews written by
  // an earlier test cannot show up in this one.
  ASSERT_TRUE(redis_->Do({"FLUSHDB"}).ok());
  ASSERT_TRUE(database::AutoMigrateGame(*db()).ok());
}

void DashboardTest::TearDown() {
  // The module and the game pool go before the Redis client is closed, as the module was built
  // over `*game_` and `*redis_`.
  module_.reset();
  game_.reset();
  if (redis_) redis_->Close();
  MySQLTest::TearDown();
}

void DashboardTest::Start(const std::string& zone, std::shared_ptr<pkg::mysql::DB> pool) {
  // The business zone is set before the module is built, and a failure names the zone that was
  // refused.
  ASSERT_TRUE(pkg::timex::Init(zone).ok()) << zone;
  // A null `pool` falls back to this test's own pool, which is also what StrictGroupByPool's
  // failures lead to.
  game_ = pool ? std::move(pool) : db();
  jwt_ = std::make_unique<pkg::auth::JWT>(pkg::auth::NewJWT("dashboard-test-secret", 1));
  // The clock lambda reads the fixture's `now` at each call instead of copying it, so a test may
  // move `now` between requests.
  module_ = std::make_unique<Module>(*game_, *redis_, exec_, *jwt_, [this] { return now; });
  engine_ = api::NewEngine("error");
  // The token's admin id is its role; every such account exists.
  api::Routes routes(*engine_, *jwt_, [](uint64_t id) -> pkg::errors::Result<api::Principal> {
    // The principal's role is the id narrowed to int8_t, so the role that Get puts in its token
    // comes back unchanged.
    return api::Principal{id, "admin-" + std::to_string(id), "1390000000" + std::to_string(id),
                          static_cast<int8_t>(id), true};
  });
  module_->AddRoutes(routes);
}

std::shared_ptr<pkg::mysql::DB> DashboardTest::StrictGroupByPool() {
  // A new connection takes the global mode; the pool keeps its one connection, and the global
  // mode is put back at once.
  auto old = server()->QueryRow("SELECT @@GLOBAL.sql_mode");
  EXPECT_TRUE(old.ok());
  if (!old.ok()) return nullptr;
  const std::string mode = old->String(0);
  // ONLY_FULL_GROUP_BY is appended to the current global mode with a comma only when that mode is
  // not empty: "" becomes "ONLY_FULL_GROUP_BY", "A" becomes "A,ONLY_FULL_GROUP_BY".
  EXPECT_TRUE(server()
                  ->Exec("SET GLOBAL sql_mode = ?", {mode + (mode.empty() ? "" : ",") + "ONLY_FULL_GROUP_BY"})
                  .ok());
  auto opts = database::testing::OptionsFor(config());
  // With one open and one idle connection the pool keeps the connection opened under the strict
  // global mode and has no reason to open a second one under the restored mode.
  opts.max_open_conns = 1;
  opts.max_idle_conns = 1;
  auto pool = pkg::mysql::Open(opts);
  // The global mode is put back before the pool's result is checked, so a failed Open does not
  // leave the server strict for other tests.
  EXPECT_TRUE(server()->Exec("SET GLOBAL sql_mode = ?", {mode}).ok());
  EXPECT_TRUE(pool.ok()) << pool.error().text();
  if (!pool.ok()) return nullptr;
  // The session mode is read through the pool itself to prove that its connection took the strict
  // mode.
  auto session = pool.value()->QueryRow("SELECT @@SESSION.sql_mode");
  EXPECT_TRUE(session.ok());
  EXPECT_NE(session->String(0).find("ONLY_FULL_GROUP_BY"), std::string::npos) << session->String(0);
  return pool.value();
}

Reply DashboardTest::Get(const std::string& target, int8_t role) {
  // The token's subject and role are both `role`, matching the principal lookup given to the
  // routes in Start.
  auto token = jwt_->Generate(static_cast<uint64_t>(role), "1390000000" + std::to_string(role), role);
  EXPECT_TRUE(token.ok());
  auto res = api::testing::Exchange(*engine_, "GET", target, {{"Authorization", "Bearer " + token.value()}});
  Reply r{res.status, std::move(res.body), {}};
  // Parsing without exceptions turns a non-JSON body into a discarded value instead of throwing.
  r.json = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return r;
}

nlohmann::ordered_json DashboardTest::Data(const std::string& target, int8_t role) {
  Reply r = Get(target, role);
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  EXPECT_EQ(r.json.value("code", -1), 0) << target << ": " << r.body;
  // A reply that is not an object with `data` gives a null JSON value, after the expectations
  // above have already recorded the failure.
  return r.json.is_object() && r.json.contains("data") ? r.json["data"] : nlohmann::ordered_json();
}

void DashboardTest::Device(const std::string& id, const std::string& platform, const std::string& version,
                           pkg::timex::Instant first_seen) {
  auto r = db()->Exec(
      "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES (?, ?, ?, ?, ?)",
      {id, pkg::mysql::Time{first_seen}, pkg::mysql::Time{first_seen}, version, platform});
  EXPECT_TRUE(r.ok()) << r.error().text();
}

void DashboardTest::Active(const std::string& device_id, const std::string& day) {
  auto r = db()->Exec("INSERT INTO daily_active (device_id, date) VALUES (?, ?)", {device_id, day});
  EXPECT_TRUE(r.ok()) << r.error().text();
}

void DashboardTest::Event(const std::string& device_id, const std::string& name, const std::string& props,
                          pkg::timex::Instant at, const std::string& version, const std::string& platform) {
  auto r = db()->Exec(
      "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
      "received_at) VALUES (?, 's', ?, ?, ?, ?, 0, ?)",
      {device_id, version, platform, name, props.empty() ? pkg::mysql::Value{} : pkg::mysql::Value{props},
       pkg::mysql::Time{at}});
  EXPECT_TRUE(r.ok()) << r.error().text();
}

void DashboardTest::Stats(const std::string& day, int64_t events) {
  // Only the events column is given; new_devices and dau are stored as 0.
  auto r = db()->Exec("INSERT INTO daily_stats (date, new_devices, events, dau) VALUES (?, 0, ?, 0)",
                      {day, events});
  EXPECT_TRUE(r.ok()) << r.error().text();
}

void DashboardTest::Online(const std::string& device_id, int64_t unix_seconds) {
  // Scores in the online sorted set are unix seconds; ZADD on a member already present replaces
  // its score.
  EXPECT_TRUE(redis_->Do({"ZADD", "online:devices", std::to_string(unix_seconds), device_id}).ok());
}

}  // namespace internal::dashboard::testing
