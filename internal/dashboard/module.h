// The dashboards as the application builds them: read-only routes, the figures for every admin
// role, a device's timeline for operators and super admins.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/api/module.h"
#include "internal/dashboard/handler.h"
#include "internal/dashboard/repository.h"
#include "internal/dashboard/service.h"
#include "pkg/exec/exec.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::dashboard {

class Module : public api::Module {
 public:
  // The routes read through `dashboard_db` (the game database's data on a pool of its own), with
  // their independent statements side by side on `exec`; all must outlive the module. `now` is
  // the clock of the routes (tests pin it); `jwt`'s secret tags the timeline's cursors.
  Module(pkg::mysql::DB& dashboard_db, pkg::redis::Client& redis, pkg::exec::Executor& exec,
         const pkg::auth::JWT& jwt, std::function<pkg::timex::Instant()> now = pkg::timex::Now)
      : repo_(dashboard_db),
        service_(repo_, redis, exec, std::move(now)),
        handler_(service_, jwt) {}

  void AddRoutes(api::Routes& routes) override;

 private:
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::dashboard
