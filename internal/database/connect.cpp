// Opening MySQL and Redis, and the bounded retries of the start-up check.
#include <algorithm>
#include <thread>

#include "internal/database/database.h"
#include "pkg/logger/logger.h"

namespace internal::database {

namespace {

using pkg::errors::Error;
namespace logger = pkg::logger;

// Ten attempts with nine 3 s pauses between them: at most 27 s of sleep, plus each attempt's own
// open and ping time, before connectMySQL gives up.
constexpr int kMySQLAttempts = 10;
constexpr auto kMySQLWait = std::chrono::seconds(3);
// Three Redis attempts with two 2 s pauses between them: at most 4 s of sleep before connectRedis
// returns the wrapped error.
constexpr int kRedisAttempts = 3;
constexpr auto kRedisWait = std::chrono::seconds(2);
// Bounds the MySQL start-up ping, and RedisOptions reuses it as the Redis dial timeout, so the two
// checks wait equally long.
constexpr auto kPingDeadline = std::chrono::seconds(5);

// Up to `attempts` tries of `once`, a warning and a pause after each failure but the last.
template <class T, class Once>
pkg::errors::Result<T> Retry(int attempts, std::chrono::seconds wait, const std::string& warning,
                             Once once) {
  // Only the newest failure is kept; earlier ones reach the log only through the warnings.
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    pkg::errors::Result<T> got = once();
    if (got.ok()) return got;
    last = got.error();
    // No warning or pause after the final attempt, so the caller gets the error at once instead of
    // after a useless wait.
    if (attempt < attempts) {
      logger::Warn(warning, {logger::Int("attempt", attempt), logger::Err(last)});
      std::this_thread::sleep_for(wait);
    }
  }
  // With 10 attempts this reads "重试10次后失败: " plus the last error's text, and it keeps that error
  // as the one it wraps.
  return Error::Wrap("重试" + std::to_string(attempts) + "次后失败: " + last.text(), last);
}

}  // namespace

pkg::mysql::Options MySQLOptions(const config::MySQLConfig& cfg, std::string_view log_level) {
  pkg::mysql::Options o;
  o.host = cfg.Host;
  o.port = cfg.Port;
  o.hosts = cfg.Hosts;
  o.database = cfg.Database;
  o.username = cfg.Username;
  o.password = cfg.Password;
  o.max_open_conns = cfg.MaxOpenConns;
  o.max_idle_conns = cfg.MaxIdleConns;
  o.max_lifetime = std::chrono::hours(1);
  // A plain case-sensitive comparison, so "Debug" or "DEBUG" keeps the short log.
  o.log_all_statements = log_level == "debug";  // exactly: "DEBUG" keeps the short log
  // A year stands for "longer than anything": a deadline far past it would overflow the clock.
  const auto set = [](int64_t value, auto& field) {
    constexpr int64_t kYear = 365LL * 24 * 3600;
    // Zero or negative values leave pkg::mysql's default. 7 gives 7 s, and INT64_MAX is cut to
    // 31,536,000 s.
    if (value > 0) field = std::chrono::seconds(std::min(value, kYear));
  };
  set(cfg.ConnectTimeoutSeconds, o.connect_timeout);
  set(cfg.PoolWaitSeconds, o.pool_wait);
  set(cfg.StatementTimeoutSeconds, o.statement_timeout);
  set(cfg.JobStatementTimeoutSeconds, o.background_statement_timeout);
  return o;
}

pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> NewMySQL(const config::MySQLConfig& cfg,
                                                              std::string_view log_level) {
  // Only opens. The ping that proves the server answers is added by connectMySQL.
  return pkg::mysql::Open(MySQLOptions(cfg, log_level));
}

pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> connectMySQL(const config::MySQLConfig& cfg,
                                                                  std::string_view log_level,
                                                                  std::string_view name,
                                                                  std::string_view section) {
  using DB = std::shared_ptr<pkg::mysql::DB>;
  // Section "mysql" gives "check mysql.hosts: ". It is built once, outside the lambda, and reused
  // by every attempt.
  const std::string hint = "check " + std::string(section) + ".hosts: ";
  return Retry<DB>(kMySQLAttempts, kMySQLWait, std::string(name) + " 连接失败，正在重试...",
                   [&]() -> pkg::errors::Result<DB> {
                     auto db = NewMySQL(cfg, log_level);
                     // A failed open and a failed ping are treated alike: both become `err` and
                     // lead to another attempt.
                     Error err = db.ok() ? db.value()->Ping(kPingDeadline) : db.error();
                     if (err.ok()) return db;
                     // Only the no-usable-node error gets the section hint. Every other error
                     // passes through unchanged.
                     if (err.Is(pkg::mysql::ErrNoUsableNode)) return Error::Prefix(hint, err);
                     return err;
                   });
}

pkg::redis::Options RedisOptions(const config::RedisConfig& cfg) {
  pkg::redis::Options o;
  o.addr = cfg.Addr;
  o.sentinels = cfg.Sentinels;
  o.master_name = cfg.MasterName;
  o.sentinel_password = cfg.SentinelPassword;
  o.password = cfg.Password;
  o.db = cfg.DB;
  o.pool_size = cfg.PoolSize;
  o.dial_timeout = kPingDeadline;
  return o;
}

pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> NewRedis(const config::RedisConfig& cfg) {
  auto client = pkg::redis::New(RedisOptions(cfg));
  // A failed construction has no client to close, so its error is returned directly.
  if (!client.ok()) return client.error();
  if (Error err = client.value()->Ping(); err.failed()) {
    // The client is closed before any error return, so a failed attempt leaves no open client
    // behind before Retry tries again.
    client.value()->Close();
    if (err.Is(pkg::redis::ErrNoPrimary)) {
      return Error::Prefix("check redis.sentinels and redis.master_name: ", err);
    }
    return err;
  }
  return client;
}

pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> connectRedis(const config::RedisConfig& cfg) {
  // The lambda captures `cfg` by reference and runs only inside Retry, while `cfg` is still in
  // scope.
  return Retry<std::shared_ptr<pkg::redis::Client>>(kRedisAttempts, kRedisWait,
                                                    "Redis 连接失败，正在重试...",
                                                    [&] { return NewRedis(cfg); });
}

}  // namespace internal::database
