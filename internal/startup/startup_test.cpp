// Tests of the start-up check: its lines, retries and exit codes, against the real test services.
#include "internal/startup/startup.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/database/testing/fixtures.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/stack.h"
#include "pkg/mysql/testing/galera.h"
#include "pkg/redis/testing/servers.h"
#include "tests/support/process.h"

namespace internal::startup {
namespace {

using database::testing::LinesWith;
using database::testing::RunForked;

// A loopback port with nothing listening.
constexpr const char* kDeadRedis = "127.0.0.1:1";

// Check ends the process on failure, so each test runs it in a forked child and inspects that
// child's exit code and captured log output.
class CheckTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // Stops here when the base fixture skipped or failed, so no configuration is built on a
    // missing server.
    if (IsSkipped() || HasFatalFailure()) return;
    auto redis = database::testing::TestRedis();
    if (!redis) GTEST_SKIP() << "TEST_REDIS_ADDR not set";
    cfg_.Server.LogLevel = "info";
    cfg_.Admin = config();
    cfg_.Game = CreateDatabase();
    // The dashboards' pool points at the game database, so its summary line is expected to show
    // the game target.
    cfg_.Dashboard = cfg_.Game;  // as Load leaves a configuration without dashboard_db
    cfg_.Redis = *redis;
    // Longer than 15 bytes, so the summary prints the "[OK]" line. The literal also lets the test
    // check that the secret never appears in the output.
    cfg_.JWT.Secret = "a-secret-of-more-than-16-bytes";
    cfg_.InitAdmin.Name = "admin";
    cfg_.InitAdmin.Phone = "13800000000";
  }

  database::testing::ForkResult RunCheck() {
    // The child exits 0 only when all four handles are set and 99 otherwise. Both are distinct
    // from the dependency codes 3 to 7 that Fail uses.
    return RunForked([this] {
      pkg::logger::Init(cfg_.Server.LogLevel);
      Dependencies deps = Check(cfg_);
      database::testing::ExitChild(deps.AdminDB && deps.GameDB && deps.DashboardDB && deps.Redis ? 0 : 99);
    });
  }

  // Index of the first line containing `needle` at or after `from`, or npos.
  static size_t Find(const std::string& out, const std::string& needle, size_t from = 0) {
    // Returns a byte offset into `out`, which callers feed back as `from` for the next search.
    return out.find(needle, from);
  }

  bool TableExists(const config::MySQLConfig& c, const std::string& table) {
    auto row = server()->QueryRow(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
        {c.Database, table});
    // A failed query also counts as "no table".
    return row.ok() && row->Int(0) > 0;
  }

  config::Config cfg_;
};

// Checks both the success path's log order and that both migrations created their tables.
TEST_F(CheckTest, SuccessLogsEveryStepInOrderAndMigratesBothDatabases) {
  auto r = RunCheck();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<std::string> in_order{
      "========== 服务启动 ==========",
      "可执行文件\t{\"build_id\": \"" + pkg::logger::BuildId() + "\"}",
      "---------- 依赖检查 ----------",
      "AdminDB 已连接",
      "GameDB 已连接",
      "DashboardDB 已连接",
      "Redis 已连接",
      "[OK] Admin DB 表结构已同步",
      "[OK] Game DB 表结构已同步",
      "[OK] AdminDB: " + cfg_.Admin.Host + ":" + std::to_string(cfg_.Admin.Port) + "/" + cfg_.Admin.Database,
      "[OK] GameDB: " + cfg_.Game.Host + ":" + std::to_string(cfg_.Game.Port) + "/" + cfg_.Game.Database,
      "[OK] DashboardDB: " + cfg_.Game.Host + ":" + std::to_string(cfg_.Game.Port) + "/" + cfg_.Game.Database,
      "[OK] Redis: " + cfg_.Redis.Addr,
      "[OK] JWT Secret: 已配置",
      "------------------------------",
      "[OK] InitAdmin: admin (13800000000)",
  };
  // `at` moves past each match, so every expected line must appear after the one before it. If
  // "GameDB 已连接" came before "AdminDB 已连接", the search starting after AdminDB would miss it.
  size_t at = 0;
  for (const auto& line : in_order) {
    size_t found = Find(r.out, line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
    at = found + line.size();
  }
  EXPECT_TRUE(LinesWith(r.out, "连接失败").empty()) << r.out;
  // The configured secret must not appear anywhere in the child's output.
  EXPECT_EQ(r.out.find(cfg_.JWT.Secret), std::string::npos) << "the secret is never printed";
  EXPECT_TRUE(TableExists(cfg_.Admin, "admins"));
  EXPECT_TRUE(TableExists(cfg_.Game, "daily_stats"));

  // A second run with no InitAdmin phone takes the warning branch exactly once.
  cfg_.InitAdmin.Phone.clear();
  r = RunCheck();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(LinesWith(r.out, "[!!] init_admin 未配置，首次启动不会创建管理员").size(), 1u) << r.out;
}

TEST_F(CheckTest, RedisDownEndsWithExitFiveAfterTwoWarnings) {
  cfg_.Redis.Addr = kDeadRedis;
  auto r = RunCheck();
  EXPECT_EQ(r.exit_code, 5) << r.out;
  // Two retry warnings plus the final failure make three attempts. The last attempt's error is
  // reported only inside the "[FAIL]" line ("重试3次后失败").
  auto warnings = LinesWith(r.out, "Redis 连接失败，正在重试...");
  ASSERT_EQ(warnings.size(), 2u) << r.out;
  EXPECT_NE(warnings[0].find("\"attempt\": 1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("\"attempt\": 2"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[0].find("\"error\": "), std::string::npos) << warnings[0];
  auto fail = LinesWith(r.out, "[FAIL] Redis 连接失败");
  ASSERT_EQ(fail.size(), 1u) << r.out;
  EXPECT_NE(fail[0].find("重试3次后失败: "), std::string::npos) << fail[0];
  // The admin table is missing because migrations run only after Redis has answered.
  EXPECT_FALSE(TableExists(cfg_.Admin, "admins")) << "nothing is migrated before Redis answers";
}

// Redis through Sentinels: a start-up that finds no primary says which settings to check and
// what each Sentinel tried answered; a section naming no Redis at all fails at once.
TEST_F(CheckTest, SentinelsThatNameNoPrimaryEndWithExitFive) {
  // A private temporary directory holds the Sentinel's files and is removed at the end of the
  // test.
  char tmpl[] = "/tmp/startup_sentinel.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const int port = tests::support::FreePort();
  const std::string sentinel = "127.0.0.1:" + std::to_string(port);
  const std::string primary = cfg_.Redis.Addr;
  auto process = pkg::redis::testing::Launch(
      "redis-sentinel", tmpl, port,
      "sentinel monitor backoffice " + primary.substr(0, primary.rfind(':')) + " " +
          primary.substr(primary.rfind(':') + 1) + " 1\n");
  ASSERT_TRUE(process) << "redis-sentinel is needed: scripts/install-deps.sh installs it";
  pkg::redis::Options probe;
  probe.addr = sentinel;
  auto client = pkg::redis::New(probe).value();
  // Waits up to 100 × 50 ms = 5 s for the freshly started Sentinel to answer PING before the cases
  // run.
  for (int i = 0; i < 100 && client->Ping().failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Four cases: an unknown primary name, two dead Sentinels, a dead Sentinel followed by a live
  // one (passes with exit 0), and no Redis settings at all.
  struct Case {
    std::vector<std::string> sentinels;
    std::string name;
    int exit_code;
    std::vector<std::string> want;  // in the [FAIL] line, or in the output on success
  } cases[] = {
      {{sentinel}, "nosuch", 5,
       {"check redis.sentinels and redis.master_name: ",
        sentinel + ": monitors no primary named \\\"nosuch\\\""}},  // escaped in the JSON field
      {{"127.0.0.1:1", "127.0.0.1:2"}, "backoffice", 5,
       {"check redis.sentinels and redis.master_name: ", "127.0.0.1:1: Connection refused",
        "127.0.0.1:2: Connection refused"}},
      {{"127.0.0.1:1", sentinel}, "backoffice", 0,
       {"[OK] Redis: primary \"backoffice\" via Sentinels 127.0.0.1:1, " + sentinel}},
      {{}, "", 5, {"no Redis configured: give redis.addr (host:port), or redis.sentinels and redis.master_name"}},
  };
  for (const auto& c : cases) {
    // Addr is cleared so that only the Sentinel settings decide how Redis is reached.
    cfg_.Redis.Addr.clear();
    cfg_.Redis.Sentinels = c.sentinels;
    cfg_.Redis.MasterName = c.name;
    auto r = RunCheck();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    const auto fail = LinesWith(r.out, "[FAIL] Redis 连接失败");
    ASSERT_EQ(fail.size(), c.exit_code == 0 ? 0u : 1u) << r.out;
    for (const auto& w : c.want) {
      // On success the expected text is searched in the whole output; on failure only in the
      // single "[FAIL]" line.
      EXPECT_NE((c.exit_code == 0 ? r.out : fail[0]).find(w), std::string::npos) << w << "\n" << r.out;
    }
    if (c.sentinels.empty()) {
      // An empty setting fails before any connection attempt, so no retry warning may appear.
      EXPECT_TRUE(LinesWith(r.out, "正在重试").empty()) << "no retries for a missing setting\n" << r.out;
    }
  }
  // Stops the Sentinel process before its directory is deleted.
  process.reset();
  std::filesystem::remove_all(tmpl);
}

TEST_F(CheckTest, LateGameDatabaseIsWaitedFor) {
  // The game database does not exist yet: every attempt fails until it is created.
  const std::string late = cfg_.Game.Database + "_late";
  cfg_.Game.Database = late;
  // The database is created 4.5 s later while the forked Check is still retrying, so the connect
  // retries must outlast this delay.
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    ASSERT_TRUE(server()->Exec("CREATE DATABASE `" + late + "` CHARACTER SET utf8mb4").ok());
  });
  auto r = RunCheck();
  // Joined before the drop, so the database is never dropped before it has been created.
  creator.join();
  (void)server()->Exec("DROP DATABASE IF EXISTS `" + late + "`");

  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto warnings = LinesWith(r.out, "连接失败，正在重试...");
  ASSERT_GE(warnings.size(), 1u) << r.out;
  // Warnings are numbered consecutively from 1. Each comes from GameDB and names the missing
  // database, so the logged cause is shown.
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_NE(warnings[i].find("\tGameDB 连接失败，正在重试..."), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("\"attempt\": " + std::to_string(i + 1) + ","), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find(late), std::string::npos) << "the error names the cause: " << warnings[i];
  }
  // The search starts at the last warning, so "GameDB 已连接" must come after every retry.
  EXPECT_NE(Find(r.out, "GameDB 已连接", r.out.find(warnings.back())), std::string::npos) << r.out;
}

TEST_F(CheckTest, AdminDatabaseDownForGoodEndsWithExitThree) {
  cfg_.Admin.Database += "_never";
  auto r = RunCheck();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  auto warnings = LinesWith(r.out, "AdminDB 连接失败，正在重试...");
  // Nine retry warnings plus the "[FAIL]" line make ten attempts. The error text comes from the
  // server, since the "_never" database does not exist.
  ASSERT_EQ(warnings.size(), 9u) << r.out;
  EXPECT_NE(warnings[8].find("\"attempt\": 9,"), std::string::npos) << warnings[8];
  auto fail = LinesWith(r.out, "[FAIL] AdminDB 连接失败");
  ASSERT_EQ(fail.size(), 1u) << r.out;
  EXPECT_NE(fail[0].find("重试10次后失败: Error 1049"), std::string::npos) << fail[0];
  // The admin failure exits before any GameDB line is logged.
  EXPECT_TRUE(LinesWith(r.out, "GameDB").empty()) << "the game database is not touched\n" << r.out;
}

// The dashboards' pool is checked like the game database, after it, with a code of its own.
TEST_F(CheckTest, DashboardDatabaseDownForGoodEndsWithExitSeven) {
  cfg_.Dashboard.Database += "_never";
  auto r = RunCheck();
  EXPECT_EQ(r.exit_code, 7) << r.out;
  EXPECT_EQ(LinesWith(r.out, "DashboardDB 连接失败，正在重试...").size(), 9u) << r.out;
  auto fail = LinesWith(r.out, "[FAIL] DashboardDB 连接失败");
  ASSERT_EQ(fail.size(), 1u) << r.out;
  EXPECT_NE(fail[0].find("重试10次后失败: Error 1049"), std::string::npos) << fail[0];
  // The game database connects once and the dashboards' pool then fails; Redis is never reached,
  // so no Redis line appears.
  EXPECT_EQ(LinesWith(r.out, "GameDB 已连接").size(), 1u) << r.out;
  EXPECT_TRUE(LinesWith(r.out, "Redis").empty()) << "Redis is not touched\n" << r.out;
}

TEST_F(CheckTest, MigrationFailureEndsWithExitSix) {
  // Two admins sharing a phone: the unique index cannot be created.
  ASSERT_TRUE(db()->Exec("CREATE TABLE admins (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, name varchar(64), "
                         "phone varchar(32))")
                  .ok());
  // Duplicate phones make the admin migration fail, giving exit 6. The game migration then never
  // runs, so its "events" table stays absent.
  ASSERT_TRUE(db()->Exec("INSERT INTO admins (name, phone) VALUES ('a', '1'), ('b', '1')").ok());
  auto r = RunCheck();
  EXPECT_EQ(r.exit_code, 6) << r.out;
  EXPECT_EQ(LinesWith(r.out, "[FAIL] Admin DB 表结构同步失败").size(), 1u) << r.out;
  EXPECT_FALSE(TableExists(cfg_.Game, "events"));
}

// The admin database on the nodes of the test Galera cluster (the game one stays on the single
// test server).
class GaleraCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // Skipped or failed base setup stops here; without a configured cluster the test is skipped
    // rather than failed.
    if (IsSkipped() || HasFatalFailure()) return;
    galera_ = pkg::mysql::testing::GaleraCluster::FromEnv();
    if (!galera_) GTEST_SKIP() << pkg::mysql::testing::GaleraCluster::kSkipMessage;
    cfg_.Admin = config::MySQLConfig{};
    cfg_.Admin.Hosts = galera_->hosts();
    cfg_.Admin.Database = galera_->database();
    cfg_.Admin.Username = galera_->user();
    cfg_.Admin.Password = galera_->password();
    cfg_.Admin.MaxOpenConns = 4;
    cfg_.Admin.MaxIdleConns = 2;
    cfg_.Admin.ConnectTimeoutSeconds = 1;
  }
  void TearDown() override {
    // The cluster handle is released before the base fixture's teardown.
    galera_.reset();
    CheckTest::TearDown();
  }

  std::unique_ptr<pkg::mysql::testing::GaleraCluster> galera_;
};

// A node that is not Synced is passed over with a warning naming it; when no node is usable the
// start-up ends with the admin database's exit code, naming the setting and each node's trouble.
TEST_F(GaleraCheckTest, NodesThatAreNotUsableArePassedOverOrNamed) {
  galera_->Desync(0);
  // Desync may fail an assertion internally; that failure must stop the test here.
  ASSERT_FALSE(HasFatalFailure());
  const std::string& desynced = galera_->hosts()[0];
  auto r = RunCheck();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Exactly one warning is expected. It names the desynced node with its wsrep state and the node
  // that was used instead, hosts[1].
  auto skipped = LinesWith(r.out, "WARN\tmysql: node not usable, using another");
  ASSERT_EQ(skipped.size(), 1u) << r.out;
  EXPECT_NE(skipped[0].find(desynced + ": not synced: wsrep_local_state_comment=Donor/Desynced"), std::string::npos)
      << skipped[0];
  EXPECT_NE(skipped[0].find("\"node\": \"" + galera_->hosts()[1] + "\""), std::string::npos) << skipped[0];
  // The summary lists every configured node, the desynced one included, because Target prints the
  // configuration, not the node in use.
  EXPECT_EQ(LinesWith(r.out, "[OK] AdminDB: " + cfg_.Admin.Database + " on nodes " + galera_->hosts()[0] + ", " +
                                 galera_->hosts()[1] + ", " + galera_->hosts()[2])
                .size(),
            1u)
      << r.out;

  // A fresh port with no listener, so connecting to it is refused.
  const std::string closed = "127.0.0.1:" + std::to_string(tests::support::FreePort());
  cfg_.Admin.Hosts = {closed, desynced};
  r = RunCheck();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  auto fail = LinesWith(r.out, "[FAIL] AdminDB 连接失败");
  ASSERT_EQ(fail.size(), 1u) << r.out;
  // The failure text names the setting, then each node's reason in configured order, joined by ";
  // ".
  const std::string want = "重试10次后失败: check admin_db.hosts: mysql: no usable node (" + closed +
                           ": refused or unreachable (Error 2002); " + desynced +
                           ": not synced: wsrep_local_state_comment=Donor/Desynced)";
  EXPECT_NE(fail[0].find(want), std::string::npos) << want << "\n" << fail[0];
}

// Forked so the logger's lines for each case can be captured and matched.
TEST(PrintSummary, JwtSecretJudgement) {
  constexpr const char* kRandom =
      "WARN\t[!!] JWT 签名改用本次启动随机生成的密钥：令牌在重启后失效，多个实例之间互不认可";
  struct Case {
    std::string secret;
    std::string want;
    bool random;  // followed by the line saying a random secret is used instead
  } cases[] = {
      {"", "WARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret", true},
      {"jwt-placeholder-replace-me-please", "WARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret", true},
      {"abcdefghijklmno", "WARN\t[!!] JWT Secret: 长度仅15字符，建议至少16字符", false},
      {"abcdefghijklmnop", "INFO\t[OK] JWT Secret: 已配置", false},
      {"安全密钥五", "WARN\t[!!] JWT Secret: 长度仅15字符，建议至少16字符", false},  // bytes, not characters
  };
  // The last case is five CJK characters of 3 UTF-8 bytes each, 15 bytes in all, so it gets the
  // short-length warning.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.JWT.Secret = c.secret;
    auto r = RunForked([&] {
      pkg::logger::Init("info");
      printSummary(cfg);
    });
    ASSERT_EQ(r.exit_code, 0);
    auto lines = LinesWith(r.out, "JWT Secret");
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_NE(lines[0].find(c.want), std::string::npos) << "secret \"" << c.secret << "\": " << lines[0];
    const size_t random = r.out.find(kRandom);
    EXPECT_EQ(random != std::string::npos, c.random) << r.out;
    if (c.random) {
      // rfind finds the newline that ends the line before the random-key warning. That newline
      // must sit right at the end of the JWT Secret line.
      EXPECT_EQ(r.out.rfind('\n', random), r.out.find(lines[0]) + lines[0].size()) << "right after it\n" << r.out;
    }
    // The empty secret is skipped, because find("") would match at offset 0.
    if (!c.secret.empty()) {
      EXPECT_EQ(r.out.find(c.secret), std::string::npos) << "the secret is never printed";
    }
  }
}

pkg::errors::Result<std::string> Drawn() { return std::string(32, 'r'); }

TEST(SigningSecret, WeakSecretsAreReplacedByARandomOne) {
  struct Case {
    std::string configured;
    bool replaced;
  } cases[] = {
      {"", true},
      {"jwt-placeholder-replace-me-please", true},
      {"abcdefghijklmno", false},  // short, but the operator's own: warned about, kept
      {"a-secret-of-more-than-16-bytes", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.JWT.Secret = c.configured;
    // Only the empty and placeholder secrets are replaced by the drawn value; the short one stays
    // the operator's own.
    EXPECT_EQ(SigningSecret(cfg, Drawn), c.replaced ? std::string(32, 'r') : c.configured)
        << c.configured;
  }
  // The real source: 32 bytes, a new draw at every start.
  config::Config cfg;
  // Two real draws of 32 random bytes are expected to differ, showing a new key is drawn at every
  // call.
  const std::string a = SigningSecret(cfg), b = SigningSecret(cfg);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(SigningSecret, BrokenRandomSourceEndsTheProcess) {
  config::Config cfg;
  cfg.JWT.Secret = "jwt-placeholder-replace-me-please";
  auto r = RunForked([&] {
    pkg::logger::Init("info");
    const std::string secret =
        SigningSecret(cfg, [] { return pkg::errors::Result<std::string>(pkg::errors::Error::New("no entropy")); });
    std::printf("returned %zu bytes\n", secret.size());
  });
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(LinesWith(r.out, "[FAIL] JWT Secret: 无法生成随机密钥").size(), 1u) << r.out;
  // "returned" never appears because the process has already ended inside SigningSecret.
  EXPECT_EQ(r.out.find("returned"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace internal::startup
