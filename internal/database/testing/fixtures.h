// Test fixtures for the real MariaDB and Redis started by scripts/test-services.sh.
//
// Use:
//   class MyRepoTest : public internal::database::testing::MySQLTest {};
//   TEST_F(MyRepoTest, Something) { ASSERT_TRUE(db()->Exec("CREATE TABLE ...").ok()); }
// Every test gets a fresh database with a unique name (utf8mb4), dropped after the test;
// `config()` describes it as a configuration section (for NewMySQL, Check, a server config).
// `CreateDatabase()` makes further throwaway databases (e.g. a second one for the game data).
//
//   class MyCacheTest : public internal::database::testing::RedisTest {};
// gives `redis()` on the test Redis, database 0 emptied before each test; suites that use Redis
// must therefore not run in parallel (ctest runs them one after another).
//
// Both skip with a clear message when the TEST_* variables are absent: run through `make test`,
// or `eval "$(scripts/test-services.sh start DIR)"` first.
//
//   class MyClusterTest : public internal::database::testing::GaleraTest {};
// gives `node(i)`, a pool on node i of the three-node Galera cluster, all on one fresh database;
// skips unless TEST_GALERA_HOSTS is set (make test, or scripts/test-services.sh start-galera DIR).
//
// RunForked(fn) runs fn in a child process and returns its exit code and everything it wrote to
// standard output (e.g. a start-up check that ends the process with exit code 5).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "pkg/mysql/mysql.h"
#include "pkg/mysql/testing/galera.h"
#include "pkg/redis/redis.h"

namespace internal::database::testing {

// The test server's address and credentials (no database), or nothing when not configured.
std::optional<config::MySQLConfig> TestMySQLServer();
std::optional<config::RedisConfig> TestRedis();

// Options of pkg::mysql for a configuration section.
pkg::mysql::Options OptionsFor(const config::MySQLConfig& cfg);

class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Pool on this test's database.
  const std::shared_ptr<pkg::mysql::DB>& db() const { return db_; }
  // This test's database as a configuration section.
  const config::MySQLConfig& config() const { return cfg_; }
  // Pool without a default database, for server-wide statements (CREATE DATABASE, KILL).
  const std::shared_ptr<pkg::mysql::DB>& server() const { return server_; }
  // Another fresh database, dropped after the test; returns its section.
  config::MySQLConfig CreateDatabase();

 private:
  config::MySQLConfig cfg_;
  std::shared_ptr<pkg::mysql::DB> server_;
  std::shared_ptr<pkg::mysql::DB> db_;
  std::vector<std::string> created_;
};

// One fresh database on the Galera cluster (TEST_GALERA_HOSTS; pkg::mysql::testing::GaleraCluster),
// seen by every node before the test starts, dropped after it.
class GaleraTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  size_t nodes() const { return pools_.size(); }
  // A pool on node `i` alone, on this test's database.
  const std::shared_ptr<pkg::mysql::DB>& node(size_t i) const { return pools_.at(i); }
  // Its options, for more pools on that node (another server instance).
  const pkg::mysql::Options& options(size_t i) const { return options_.at(i); }
  // Runs `read` on node `i` once that node has applied every change committed anywhere before
  // (wsrep_sync_wait): a change returns on its own node a moment before the others have it.
  void Synced(size_t i, const std::function<void(pkg::mysql::DB&)>& read);
  // Synced for every node, reading nothing.
  void Sync();

 private:
  std::unique_ptr<pkg::mysql::testing::GaleraCluster> cluster_;
  std::vector<pkg::mysql::Options> options_;
  std::vector<std::shared_ptr<pkg::mysql::DB>> pools_;
};

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::shared_ptr<pkg::redis::Client>& redis() const { return redis_; }
  const config::RedisConfig& config() const { return cfg_; }

 private:
  config::RedisConfig cfg_;
  std::shared_ptr<pkg::redis::Client> redis_;
};

struct ForkResult {
  int exit_code = -1;  // -1 when the child was killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;  // the child's standard output
};

// Runs `fn` in a forked child with standard output captured. When `fn` returns, the child exits
// with code 0; a child still running after `timeout` is killed.
ForkResult RunForked(const std::function<void()>& fn,
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// Ends a RunForked child with `code` without running exit handlers: the child of a threaded test
// process must not run static destructors or the leak checker (both can hang after fork).
[[noreturn]] void ExitChild(int code);

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace internal::database::testing
