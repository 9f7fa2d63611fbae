// Test fixture for the dashboards on the real MariaDB and Redis: migrated game schema, the module
// behind the real router and guards on a pinned clock, and row helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/engine.h"
#include "internal/dashboard/module.h"
#include "internal/database/testing/fixtures.h"
#include "pkg/timex/testing/clock.h"
#include "pkg/auth/jwt.h"
#include "pkg/exec/exec.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/timex.h"

namespace internal::dashboard::testing {

struct Reply {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json;  // discarded when the body is not JSON
};

using pkg::timex::testing::At;

class DashboardTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets the business zone and builds the module reading through `db` (this test's pool when
  // null). Touches no date-time value, so that a child process can set TZ before it.
  void Start(const std::string& zone, std::shared_ptr<pkg::mysql::DB> db = nullptr);
  // A pool on this test's database whose single connection runs under ONLY_FULL_GROUP_BY.
  std::shared_ptr<pkg::mysql::DB> StrictGroupByPool();

  // A GET as an admin of `role` (1 super admin, 2 operator, 3 viewer).
  Reply Get(const std::string& target, int8_t role = 3);
  // The `data` of a 200 reply with code 0 to an admin of `role`; fails the test otherwise.
  nlohmann::ordered_json Data(const std::string& target, int8_t role = 3);

  void Device(const std::string& id, const std::string& platform, const std::string& version,
              pkg::timex::Instant first_seen);
  void Active(const std::string& device_id, const std::string& day);
  // An empty `props` stores NULL.
  void Event(const std::string& device_id, const std::string& name, const std::string& props,
             pkg::timex::Instant at, const std::string& version = "1.2.0",
             const std::string& platform = "Android");
  void Stats(const std::string& day, int64_t events);
  void Online(const std::string& device_id, int64_t unix_seconds);

  pkg::redis::Client& redis() { return *redis_; }
  pkg::mysql::DB& game() { return *game_; }
  // What the module's side-by-side statements run on.
  pkg::exec::Executor& exec() { return exec_; }

  // What the service sees as now; change it freely between calls.
  pkg::timex::Instant now;

 private:
  std::shared_ptr<pkg::redis::Client> redis_;
  std::shared_ptr<pkg::mysql::DB> game_;
  pkg::exec::Executor exec_{4, 16};
  std::unique_ptr<pkg::auth::JWT> jwt_;
  std::unique_ptr<Module> module_;
  std::shared_ptr<api::Engine> engine_;
};

}  // namespace internal::dashboard::testing
