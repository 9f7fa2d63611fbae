// The admin accounts domain as the application builds it: sign-in, profile, account management.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/api/module.h"
#include "internal/api/principal.h"
#include "internal/auth/handler.h"
#include "internal/auth/repository.h"
#include "internal/auth/service.h"
#include "internal/auth/throttle.h"
#include "internal/config/config.h"
#include "pkg/auth/jwt.h"
#include "pkg/mysql/mysql.h"
#include "pkg/redis/redis.h"

namespace internal::auth {

class Module : public api::Module {
 public:
  // `admin_db`, `jwt` and `redis` must outlive the module. Without `redis` sign-in is not
  // throttled.
  Module(pkg::mysql::DB& admin_db, const pkg::auth::JWT& jwt, pkg::redis::Client* redis = nullptr,
         LoginLimits limits = {})
      : repo_(admin_db),
        throttle_(redis ? std::make_unique<LoginThrottle>(*redis, limits) : nullptr),
        service_(repo_, jwt, CheckPassword, throttle_.get()),
        handler_(service_) {}

  // Creates the first super admin when the table is empty; only logs its outcome.
  void SeedInitialAdmin(const config::InitAdminConfig& init);

  // The bearer guard's lookup (api::PrincipalLookup).
  pkg::errors::Result<api::Principal> LoadPrincipal(uint64_t admin_id) {
    return service_.LoadPrincipal(admin_id);
  }

  void AddRoutes(api::Routes& routes) override;

 private:
  Repository repo_;
  std::unique_ptr<LoginThrottle> throttle_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::auth
