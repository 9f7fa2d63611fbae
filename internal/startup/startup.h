// The start-up dependency check: both databases, the dashboards' pool and Redis, both migrations,
// the summary.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "pkg/auth/jwt.h"
#include "pkg/errors/error.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::startup {

// Built once, shared by everything for the life of the process.
struct Dependencies {
  std::shared_ptr<pkg::mysql::DB> AdminDB;
  std::shared_ptr<pkg::mysql::DB> GameDB;
  // The dashboards' reads: the game database's data, on a pool (and maybe a node) of its own.
  std::shared_ptr<pkg::mysql::DB> DashboardDB;
  std::shared_ptr<pkg::redis::Client> Redis;
};

// Returns only on success. A service that stays unreachable ends the process right after its
// "[FAIL]" line: 3 admin database, 4 game database, 7 the dashboards' pool, 5 Redis, 6 either
// migration.
Dependencies Check(const config::Config& cfg);

// The "[OK]" lines of the four services and the judgement of the JWT secret (never printed).
void printSummary(const config::Config& cfg);

// The secret tokens are signed and verified with: `jwt.secret`, unless it is empty or the shipped
// placeholder, which anyone can read; then a random one drawn now, so that tokens die with the
// process. When the random source fails the process ends (code 1): no known text stands in.
std::string SigningSecret(const config::Config& cfg,
                          const std::function<pkg::errors::Result<std::string>()>& draw =
                              pkg::auth::NewRandomSecret);

}  // namespace internal::startup
