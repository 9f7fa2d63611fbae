// Test fixture for the demo data on the real MariaDB and Redis: migrated game schema, the service
// on a pinned clock, and dashboard hooks that record their calls.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/testing/fixtures.h"
#include "internal/demo/handler.h"
#include "internal/demo/repository.h"
#include "internal/demo/service.h"
#include "pkg/redis/redis.h"
#include "pkg/timex/timex.h"

namespace internal::demo::testing {

// Wall-clock time in the business zone (Asia/Shanghai).
pkg::timex::Instant At(int y, int mo, int d, int h, int mi, int s = 0);

class DemoTest : public database::testing::MySQLTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the service sees as now; change it freely between calls.
  pkg::timex::Instant now = At(2025, 3, 7, 10, 30);
  // Calls of the dashboard hooks, in order.
  std::vector<std::pair<pkg::timex::Instant, pkg::timex::Instant>> marked;
  std::vector<std::vector<std::string>> marked_names;  // the event names of each mark
  std::vector<std::string> invalidated;

  pkg::redis::Client& redis() { return *redis_; }
  Repository& repo() { return *repo_; }
  Service& service() { return *service_; }
  DashboardHooks Hooks();
  // A service on another Redis client (a failing one), same database and hooks.
  std::unique_ptr<Service> ServiceWith(pkg::redis::Client& rdb);

  // Every column as text (NULL as ""), in the order selected.
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  int64_t Count(const std::string& sql);

 private:
  std::shared_ptr<pkg::redis::Client> redis_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

// A Redis that fails every command.
class DeadRedis : public pkg::redis::Client {
 public:
  pkg::errors::Result<pkg::redis::Reply> Do(const std::vector<std::string>& args) override;
  void Close() override {}
  int calls = 0;
};

}  // namespace internal::demo::testing
