// Opening MySQL and Redis, and the bounded retries of the start-up check.
#include <thread>

#include "internal/database/database.h"
#include "pkg/logger/logger.h"

namespace internal::database {

namespace {

using pkg::errors::Error;
namespace logger = pkg::logger;

constexpr int kMySQLAttempts = 10;
constexpr auto kMySQLWait = std::chrono::seconds(3);
constexpr int kRedisAttempts = 3;
constexpr auto kRedisWait = std::chrono::seconds(2);
constexpr auto kPingDeadline = std::chrono::seconds(5);

Error GaveUp(int attempts, const Error& last) {
  return Error::Wrap("重试" + std::to_string(attempts) + "次后失败: " + last.text(), last);
}

}  // namespace

pkg::mysql::Options MySQLOptions(const config::MySQLConfig& cfg, std::string_view log_level) {
  pkg::mysql::Options o;
  o.host = cfg.Host;
  o.port = cfg.Port;
  o.database = cfg.Database;
  o.username = cfg.Username;
  o.password = cfg.Password;
  o.max_open_conns = cfg.MaxOpenConns;
  o.max_idle_conns = cfg.MaxIdleConns;
  o.max_lifetime = std::chrono::hours(1);
  o.log_all_statements = log_level == "debug";  // exactly: "DEBUG" keeps the short log
  return o;
}

pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> NewMySQL(const config::MySQLConfig& cfg,
                                                              std::string_view log_level) {
  return pkg::mysql::Open(MySQLOptions(cfg, log_level));
}

pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> connectMySQL(const config::MySQLConfig& cfg,
                                                                  std::string_view log_level,
                                                                  std::string_view name) {
  Error last;
  for (int attempt = 1; attempt <= kMySQLAttempts; ++attempt) {
    auto db = NewMySQL(cfg, log_level);
    if (db.ok()) {
      Error ping = db.value()->Ping(kPingDeadline);
      if (ping.ok()) return db;
      last = ping;
    } else {
      last = db.error();
    }
    if (attempt < kMySQLAttempts) {
      logger::Warn(std::string(name) + " 连接失败，正在重试...",
                   {logger::Int("attempt", attempt), logger::Err(last)});
      std::this_thread::sleep_for(kMySQLWait);
    }
  }
  return GaveUp(kMySQLAttempts, last);
}

pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> NewRedis(const config::RedisConfig& cfg) {
  pkg::redis::Options o;
  o.addr = cfg.Addr;
  o.password = cfg.Password;
  o.db = cfg.DB;
  o.pool_size = cfg.PoolSize;
  o.dial_timeout = kPingDeadline;
  auto client = pkg::redis::New(o);
  if (!client.ok()) return client.error();
  if (Error err = client.value()->Ping(); err.failed()) {
    client.value()->Close();
    return err;
  }
  return client;
}

pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> connectRedis(const config::RedisConfig& cfg) {
  Error last;
  for (int attempt = 1; attempt <= kRedisAttempts; ++attempt) {
    auto client = NewRedis(cfg);
    if (client.ok()) return client;
    last = client.error();
    if (attempt < kRedisAttempts) {
      logger::Warn("Redis 连接失败，正在重试...", {logger::Int("attempt", attempt), logger::Err(last)});
      std::this_thread::sleep_for(kRedisWait);
    }
  }
  return GaveUp(kRedisAttempts, last);
}

}  // namespace internal::database
