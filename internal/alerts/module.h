// The alerts domain as the application builds it: the job that finds and sends alerts (only when
// a webhook is configured) and the super admins' list of what was sent.
#pragma once

#include <chrono>

#include "internal/alerts/job.h"
#include "internal/api/module.h"
#include "internal/config/config.h"
#include "pkg/mysql/mysql.h"

namespace internal::alerts {

class Module : public api::Module {
 public:
  // `game_db` must outlive the module.
  Module(pkg::mysql::DB& game_db, const config::AlertsConfig& cfg)
      : db_(game_db), settings_(FromConfig(cfg)), interval_(cfg.IntervalSeconds) {}

  void AddRoutes(api::Routes& routes) override;
  void AddJobs(pkg::jobs::Runner& runner) override {
    if (!settings_.webhooks.empty()) StartJob(runner, db_, settings_, interval_);
  }

 private:
  pkg::mysql::DB& db_;
  const Settings settings_;
  const std::chrono::seconds interval_;
};

}  // namespace internal::alerts
