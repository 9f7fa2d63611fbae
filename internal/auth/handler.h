// HTTP endpoints of admin accounts: sign-in, own profile and password, account management.
#pragma once

#include <memory>

#include "internal/auth/service.h"
#include "pkg/httpx/context.h"

namespace internal::auth {

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  void PasswordLogin(pkg::httpx::Context& ctx);  // POST /admin/api/auth/login
  void GetProfile(pkg::httpx::Context& ctx);     // GET  /admin/api/auth/profile
  void SetPassword(pkg::httpx::Context& ctx);    // PUT  /admin/api/auth/password
  void CreateAdmin(pkg::httpx::Context& ctx);    // POST /admin/api/admins
  void ListAdmins(pkg::httpx::Context& ctx);     // GET  /admin/api/admins
  void DeleteAdmin(pkg::httpx::Context& ctx);    // DELETE /admin/api/admins/:id
  void UpdateRole(pkg::httpx::Context& ctx);     // PUT  /admin/api/admins/:id/role
  void ResetPassword(pkg::httpx::Context& ctx);  // PUT  /admin/api/admins/:id/password

  const std::shared_ptr<Service>& service() const { return service_; }

 private:
  std::shared_ptr<Service> service_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service);

}  // namespace internal::auth
