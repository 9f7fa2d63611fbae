// HTTP endpoints of admin accounts: sign-in, own profile and password, account management.
#pragma once

#include "internal/api/principal.h"
#include "internal/auth/service.h"
#include "pkg/httpx/context.h"

namespace internal::auth {

// Guarded endpoints take the principal the bearer guard loaded: the caller's own account.
class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  void PasswordLogin(pkg::httpx::Context& ctx);                               // POST /admin/api/auth/login
  void GetProfile(pkg::httpx::Context& ctx, const api::Principal& self);     // GET  /admin/api/auth/profile
  void SetPassword(pkg::httpx::Context& ctx, const api::Principal& self);    // PUT  /admin/api/auth/password
  void CreateAdmin(pkg::httpx::Context& ctx, const api::Principal& self);    // POST /admin/api/admins
  void ListAdmins(pkg::httpx::Context& ctx, const api::Principal& self);     // GET  /admin/api/admins
  void DeleteAdmin(pkg::httpx::Context& ctx, const api::Principal& self);    // DELETE /admin/api/admins/:id
  void UpdateRole(pkg::httpx::Context& ctx, const api::Principal& self);     // PUT  /admin/api/admins/:id/role
  void ResetPassword(pkg::httpx::Context& ctx, const api::Principal& self);  // PUT  /admin/api/admins/:id/password

 private:
  Service& service_;
};

}  // namespace internal::auth
