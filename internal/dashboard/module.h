// The dashboards as the application builds them: six read-only routes for every admin role and
// the hourly roll-up and purge job, and the job that seals the gameplay sums of closed hours.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>

#include "internal/api/module.h"
#include "internal/dashboard/handler.h"
#include "internal/dashboard/repository.h"
#include "internal/dashboard/service.h"
#include "internal/dashboard/stats.h"
#include "pkg/exec/exec.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::dashboard {

class Module : public api::Module {
 public:
  // The routes read through `dashboard_db` (the game database's data on a pool of its own), with
  // their independent statements side by side on `exec`; the jobs write through `game_db`. All
  // must outlive the module. Events older than `retention_days` business days are purged (none
  // when negative); `now` is the clock of the routes (tests pin it).
  Module(pkg::mysql::DB& game_db, pkg::mysql::DB& dashboard_db, pkg::redis::Client& redis,
         pkg::exec::Executor& exec, int64_t retention_days,
         std::function<pkg::timex::Instant()> now = pkg::timex::Now)
      : game_db_(game_db),
        // Beyond INT_MAX days the cutoff lies before any stored time: nothing is purged either way.
        retention_days_(static_cast<int>(std::clamp<int64_t>(retention_days, INT_MIN, INT_MAX))),
        repo_(dashboard_db),
        service_(repo_, redis, exec, std::move(now)),
        handler_(service_) {}

  void AddRoutes(api::Routes& routes) override;
  void AddJobs(pkg::jobs::Runner& runner) override {
    StartDailyJob(runner, game_db_, retention_days_);
    StartHourJob(runner, game_db_);
  }

 private:
  pkg::mysql::DB& game_db_;
  const int retention_days_;
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::dashboard
