// The demo data domain as the application builds it: two super-admin routes and the auto-purge job.
#pragma once

#include "internal/api/module.h"
#include "internal/demo/handler.h"
#include "internal/demo/repository.h"
#include "internal/demo/service.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::demo {

class Module : public api::Module {
 public:
  // `game_db` and `redis` must outlive the module; `hooks` come from the dashboards; `record`
  // receives seedings and purges for the change log.
  Module(pkg::mysql::DB& game_db, pkg::redis::Client& redis, DashboardHooks hooks,
         audit::Recorder record = {})
      : repo_(game_db), service_(repo_, redis, std::move(hooks)), handler_(service_, std::move(record)) {}

  void AddRoutes(api::Routes& routes) override;
  void AddJobs(pkg::jobs::Runner& runner) override { service_.StartAutoPurge(runner); }

 private:
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::demo
