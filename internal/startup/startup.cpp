// Start-up dependency check with its log lines and exit codes.
#include "internal/startup/startup.h"

#include <cstdlib>

#include "internal/database/database.h"
#include "internal/database/migrate.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/stack.h"

namespace internal::startup {

namespace {

namespace logger = pkg::logger;

// One exit code per dependency, so the process status alone tells which check failed. Tests assert
// 3, 4, 5, 6 and 7 directly, and code 1 is left to the logger's Fatal path in SigningSecret.
constexpr int kExitAdminDB = 3;
constexpr int kExitGameDB = 4;
constexpr int kExitRedis = 5;
constexpr int kExitMigration = 6;
constexpr int kExitDashboardDB = 7;

// Texts that count as an unconfigured secret.
bool WeakSecret(const std::string& s) { return s.empty() || s == "jwt-placeholder-replace-me-please"; }

// Logs the message with the error attached as a field, then calls std::exit. Check therefore never
// returns a partly filled Dependencies, and no later dependency is touched.
[[noreturn]] void Fail(const std::string& msg, const pkg::errors::Error& err, int code) {
  logger::Error(msg, {logger::Err(err)});
  std::exit(code);
}

// "host:port/database", or "database on nodes a, b, c".
std::string Target(const config::MySQLConfig& c) {
  // Example: Host "db", Port 3306, Database "admin" gives "db:3306/admin". With Hosts {"a:1",
  // "b:2"} it gives "admin on nodes a:1, b:2", and Host and Port are ignored.
  if (c.Hosts.empty()) return c.Host + ":" + std::to_string(c.Port) + "/" + c.Database;
  std::string out = c.Database + " on nodes ";
  for (size_t i = 0; i < c.Hosts.size(); ++i) out += (i == 0 ? "" : ", ") + c.Hosts[i];
  return out;
}

// "host:port", or "primary NAME via Sentinels a, b, c".
std::string Target(const config::RedisConfig& c) {
  // Addr is printed only when no Sentinels are listed; a Sentinel setup ignores it in the summary.
  if (c.Sentinels.empty()) return c.Addr;
  std::string out = "primary \"" + c.MasterName + "\" via Sentinels ";
  for (size_t i = 0; i < c.Sentinels.size(); ++i) out += (i == 0 ? "" : ", ") + c.Sentinels[i];
  return out;
}

}  // namespace

Dependencies Check(const config::Config& cfg) {
  logger::Info("========== 服务启动 ==========");
  // Logged call stacks give module offsets; scripts/symbolize.py reads them against this build.
  logger::Info("可执行文件", {logger::String("build_id", logger::BuildId())});
  logger::Info("---------- 依赖检查 ----------");
  Dependencies deps;

  // The steps run in a fixed order: admin, game, dashboards' pool, Redis, then migrations. Each
  // failure exits before the next step. The retry warnings seen in the tests come from the connect
  // calls, not from this function.
  auto admin = database::connectMySQL(cfg.Admin, cfg.Server.LogLevel, "AdminDB", "admin_db");
  if (!admin.ok()) Fail("[FAIL] AdminDB 连接失败", admin.error(), kExitAdminDB);
  deps.AdminDB = admin.value();
  logger::Info("AdminDB 已连接");

  auto game = database::connectMySQL(cfg.Game, cfg.Server.LogLevel, "GameDB", "game_db");
  if (!game.ok()) Fail("[FAIL] GameDB 连接失败", game.error(), kExitGameDB);
  deps.GameDB = game.value();
  logger::Info("GameDB 已连接");

  // Not migrated: it reads the game database's own tables, on another node or not.
  auto dashboard =
      database::connectMySQL(cfg.Dashboard, cfg.Server.LogLevel, "DashboardDB", "dashboard_db");
  if (!dashboard.ok()) Fail("[FAIL] DashboardDB 连接失败", dashboard.error(), kExitDashboardDB);
  deps.DashboardDB = dashboard.value();
  logger::Info("DashboardDB 已连接");

  // A section that names no Redis at all will not heal by waiting.
  if (auto err = config::RedisTargetError(cfg.Redis); err.failed()) {
    Fail("[FAIL] Redis 连接失败", err, kExitRedis);
  }
  auto redis = database::connectRedis(cfg.Redis);
  if (!redis.ok()) Fail("[FAIL] Redis 连接失败", redis.error(), kExitRedis);
  deps.Redis = redis.value();
  logger::Info("Redis 已连接");

  // Migrations start only after all four connections are open, admin first. A failing admin
  // migration therefore exits before the game schema is touched.
  if (auto err = database::AutoMigrate(*deps.AdminDB); err.failed()) {
    Fail("[FAIL] Admin DB 表结构同步失败", err, kExitMigration);
  }
  logger::Info("[OK] Admin DB 表结构已同步");
  if (auto err = database::AutoMigrateGame(*deps.GameDB); err.failed()) {
    Fail("[FAIL] Game DB 表结构同步失败", err, kExitMigration);
  }
  logger::Info("[OK] Game DB 表结构已同步");

  printSummary(cfg);

  if (!cfg.InitAdmin.Phone.empty()) {
    logger::Info("[OK] InitAdmin: " + cfg.InitAdmin.Name + " (" + cfg.InitAdmin.Phone + ")");
  } else {
    logger::Warn("[!!] init_admin 未配置，首次启动不会创建管理员");
  }
  return deps;
}

void printSummary(const config::Config& cfg) {
  logger::Info("[OK] AdminDB: " + Target(cfg.Admin));
  logger::Info("[OK] GameDB: " + Target(cfg.Game));
  logger::Info("[OK] DashboardDB: " + Target(cfg.Dashboard));
  logger::Info("[OK] Redis: " + Target(cfg.Redis));
  const std::string& secret = cfg.JWT.Secret;
  // size() counts bytes, not characters. Above 15 bytes passes; 1 to 15 bytes only warns, printing
  // the length and never the text. An empty or placeholder secret gets a second warning announcing
  // the random key that SigningSecret substitutes.
  if (WeakSecret(secret)) {
    logger::Warn("[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret");
    logger::Warn("[!!] JWT 签名改用本次启动随机生成的密钥：令牌在重启后失效，多个实例之间互不认可");
  } else if (secret.size() > 15) {
    logger::Info("[OK] JWT Secret: 已配置");
  } else {
    logger::Warn("[!!] JWT Secret: 长度仅" + std::to_string(secret.size()) + "字符，建议至少16字符");
  }
  logger::Info("------------------------------");
}

std::string SigningSecret(const config::Config& cfg,
                          const std::function<pkg::errors::Result<std::string>()>& draw) {
  // Only an empty or placeholder secret is replaced; a short but operator-chosen secret is kept as
  // configured.
  if (!WeakSecret(cfg.JWT.Secret)) return cfg.JWT.Secret;
  auto secret = draw();
  // Fatal ends the process, so a failed draw never falls back to a known or empty signing key.
  if (!secret.ok()) logger::Fatal("[FAIL] JWT Secret: 无法生成随机密钥", secret.error());
  return std::move(secret).value();
}

}  // namespace internal::startup
