// The admin accounts domain as the application builds it: sign-in, profile, account management.
#pragma once

#include <cstdint>

#include "internal/api/module.h"
#include "internal/api/principal.h"
#include "internal/auth/handler.h"
#include "internal/auth/repository.h"
#include "internal/auth/service.h"
#include "internal/config/config.h"
#include "pkg/auth/jwt.h"
#include "pkg/mysql/mysql.h"

namespace internal::auth {

class Module : public api::Module {
 public:
  // `admin_db` and `jwt` must outlive the module.
  Module(pkg::mysql::DB& admin_db, const pkg::auth::JWT& jwt)
      : repo_(admin_db), service_(repo_, jwt), handler_(service_) {}

  // Creates the first super admin when the table is empty; only logs its outcome.
  void SeedInitialAdmin(const config::InitAdminConfig& init);

  // The bearer guard's lookup (api::PrincipalLookup).
  pkg::errors::Result<api::Principal> LoadPrincipal(uint64_t admin_id) {
    return service_.LoadPrincipal(admin_id);
  }

  void AddRoutes(api::Routes& routes) override;

 private:
  Repository repo_;
  Service service_;
  Handler handler_;
};

}  // namespace internal::auth
