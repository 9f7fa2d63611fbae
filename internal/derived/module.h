// The derived figures as the application builds them: no routes, only the jobs that fill the
// derived tables (daily roll-up and purge, partial sums of days and of closed slots, the days
// marked dirty rebuilt).
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "internal/api/module.h"
#include "internal/derived/dirty.h"
#include "internal/derived/rollup.h"
#include "internal/derived/seal.h"
#include "pkg/mysql/mysql.h"

namespace internal::derived {

class Module : public api::Module {
 public:
  // `game_db` must outlive the module; events older than `retention_days` business days are
  // purged (none when negative).
  Module(pkg::mysql::DB& game_db, int64_t retention_days)
      : game_db_(game_db),
        // Beyond INT_MAX days the cutoff lies before any stored time: nothing is purged either way.
        retention_days_(static_cast<int>(std::clamp<int64_t>(retention_days, INT_MIN, INT_MAX))) {}

  void AddRoutes(api::Routes&) override {}
  void AddJobs(pkg::jobs::Runner& runner) override {
    StartDailyJob(runner, game_db_, retention_days_);
    StartSlotJob(runner, game_db_);
    StartDirtyJob(runner, game_db_);
  }

 private:
  pkg::mysql::DB& game_db_;
  const int retention_days_;
};

}  // namespace internal::derived
