// The admin account routes: sign-in unguarded, own account for any role, accounts for super admins.
#include "internal/auth/module.h"

namespace internal::auth {

void Module::SeedInitialAdmin(const config::InitAdminConfig& init) {
  auth::SeedInitialAdmin(repo_, init.Name, init.Phone, init.Password);
}

// Routes are registered in three groups: sign-in through the unguarded Handle, profile and
// own-password through Admin with kAnyRole, and the account routes from the table below, each
// limited to kRoleSuperAdmin.
void Module::AddRoutes(api::Routes& r) {
  using pkg::httpx::Context;
  using api::Principal;
  // The lambdas capture a raw pointer to the member handler_, so the module must outlive the
  // routes that hold them.
  Handler* h = &handler_;
  r.Handle("POST", "/admin/api/auth/login", {[h](Context& c) { h->PasswordLogin(c); }});
  r.Admin("GET", "/admin/api/auth/profile", api::kAnyRole,
          [h](Context& c, const Principal& p) { h->GetProfile(c, p); });
  r.Admin("PUT", "/admin/api/auth/password", api::kAnyRole,
          [h](Context& c, const Principal& p) { h->SetPassword(c, p); });

  // Each row becomes one super-admin-only route; adding a row here is enough to expose another
  // Handler method.
  const struct {
    const char* method;
    const char* path;
    void (Handler::*fn)(Context&, const Principal&);
  } accounts[] = {
      {"POST", "/admin/api/admins", &Handler::CreateAdmin},
      {"GET", "/admin/api/admins", &Handler::ListAdmins},
      {"DELETE", "/admin/api/admins/:id", &Handler::DeleteAdmin},
      {"PUT", "/admin/api/admins/:id/role", &Handler::UpdateRole},
      {"PUT", "/admin/api/admins/:id/password", &Handler::ResetPassword},
  };
  for (const auto& a : accounts) {
    // fn is captured by value because `a` refers into the local array, which is gone once
    // AddRoutes returns.
    r.Admin(a.method, a.path, api::kRoleSuperAdmin,
            [h, fn = a.fn](Context& c, const Principal& p) { (h->*fn)(c, p); });
  }
}

}  // namespace internal::auth
