// Admin account rules: roles, sign-in, and who may create, delete, re-role and re-password whom.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/auth/model.h"
#include "internal/auth/password.h"
#include "internal/auth/repository.h"
#include "pkg/auth/jwt.h"
#include "pkg/errors/error.h"

namespace internal::auth {

// Refusals; callers compare with Is, never by text.
extern const pkg::errors::Error ErrInvalidCredentials;
extern const pkg::errors::Error ErrAdminDisabled;
extern const pkg::errors::Error ErrAdminNotFound;
extern const pkg::errors::Error ErrPasswordNotSet;
extern const pkg::errors::Error ErrWeakPassword;
extern const pkg::errors::Error ErrPhoneExists;
extern const pkg::errors::Error ErrCannotDeleteSelf;
extern const pkg::errors::Error ErrCannotChangeOwnRole;
extern const pkg::errors::Error ErrSuperAdminProtected;
extern const pkg::errors::Error ErrInvalidRole;
extern const pkg::errors::Error ErrSuperAdminOnly;
extern const pkg::errors::Error ErrUsePersonalPassword;

// Role codes: a lower code has more power.
inline constexpr int8_t kRoleSuperAdmin = 1;
inline constexpr int8_t kRoleOperator = 2;
inline constexpr int8_t kRoleViewer = 3;
inline constexpr int8_t kStatusDisabled = 2;

// "super_admin" 1, "operator" 2, "viewer" 3, case-sensitive; anything else -1.
int8_t ParseRole(std::string_view name);
// The name of a code, "unknown" for any other.
std::string RoleLabel(int8_t code);

struct AdminProfile {
  uint64_t ID = 0;
  std::string Name;
  std::string Phone;
  std::string Role;
  bool HasPassword = false;
};
AdminProfile ProfileOf(const Admin& admin);
nlohmann::ordered_json ToJson(const AdminProfile& profile);

struct LoginResponse {
  std::string Token;
  int64_t Expire = 0;  // Unix seconds
  AdminProfile Admin;
};
nlohmann::ordered_json ToJson(const LoginResponse& login);

// The bcrypt comparison sign-in uses; replaceable so that tests can see it being paid.
using PasswordChecker = std::function<bool(std::string_view hash, std::string_view password)>;

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<const pkg::auth::JWT> jwt,
          PasswordChecker check = CheckPassword);

  pkg::errors::Result<LoginResponse> PasswordLogin(std::string_view phone,
                                                   std::string_view password);
  pkg::errors::Result<AdminProfile> GetProfile(uint64_t admin_id);
  pkg::errors::Error SetPassword(uint64_t admin_id, std::string_view password);
  pkg::errors::Result<AdminProfile> CreateAdmin(std::string_view name, std::string_view phone,
                                                std::string_view role, std::string_view password);
  pkg::errors::Result<std::vector<AdminProfile>> ListAdmins();
  pkg::errors::Error DeleteAdmin(uint64_t target, uint64_t actor);
  pkg::errors::Error UpdateRole(uint64_t target, uint64_t actor, std::string_view role);
  pkg::errors::Error ResetPassword(uint64_t target, uint64_t actor, std::string_view password);

  // The stored account behind a token (the bearer guard's check); ErrAdminNotFound when gone.
  pkg::errors::Result<Admin> GetAccount(uint64_t admin_id);

 private:
  pkg::errors::Result<LoginResponse> generateLoginResponse(const Admin& admin);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const pkg::auth::JWT> jwt_;
  PasswordChecker check_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<const pkg::auth::JWT> jwt);

// Creates the first super admin at start-up when the table is empty; only logs its outcome.
void SeedInitialAdmin(Repository& repo, std::string_view name, std::string_view phone,
                      std::string_view password);

}  // namespace internal::auth
