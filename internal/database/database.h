// Opening the admin and game databases and Redis, with the start-up retries.
#pragma once

#include <memory>
#include <string_view>

#include "internal/config/config.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::database {

// Pool settings of a configuration section: one-hour lifetime, every statement logged only when
// the level name is exactly "debug", the section's deadlines where set (above 0), else
// pkg::mysql's.
pkg::mysql::Options MySQLOptions(const config::MySQLConfig& cfg, std::string_view log_level);

// Client settings of the redis section; the dial waits as long as the start-up ping.
pkg::redis::Options RedisOptions(const config::RedisConfig& cfg);

// Opens one database (utf8mb4, TCP, local wall-clock date-times) with the pool limits of `cfg`
// and a one-hour connection lifetime. The statement log shows every statement only when
// `log_level` is exactly "debug"; otherwise failed statements and those of 200 ms or more.
pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> NewMySQL(const config::MySQLConfig& cfg,
                                                              std::string_view log_level);

// Up to 10 attempts of NewMySQL plus a 5 s ping, 3 s apart, warning "<name> 连接失败，正在重试..."
// after each of the first nine failures; then "重试10次后失败: <last error>". When no node of
// `cfg.Hosts` is usable the error starts "check <section>.hosts: " and names each node and why.
pkg::errors::Result<std::shared_ptr<pkg::mysql::DB>> connectMySQL(const config::MySQLConfig& cfg,
                                                                  std::string_view log_level,
                                                                  std::string_view name,
                                                                  std::string_view section);

// A client with the pool of `cfg`, checked with PING. When the Sentinels name no primary the
// error starts "check redis.sentinels and redis.master_name: " and names each Sentinel tried.
pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> NewRedis(const config::RedisConfig& cfg);

// Up to 3 attempts, 2 s apart, warning "Redis 连接失败，正在重试..." after the first two failures.
pkg::errors::Result<std::shared_ptr<pkg::redis::Client>> connectRedis(const config::RedisConfig& cfg);

}  // namespace internal::database
