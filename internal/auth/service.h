// Admin account rules: roles, sign-in, and who may create, delete, re-role and re-password whom.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/principal.h"
#include "internal/audit/model.h"
#include "internal/auth/model.h"
#include "internal/auth/password.h"
#include "internal/auth/repository.h"
#include "internal/auth/throttle.h"
#include "pkg/auth/jwt.h"
#include "pkg/errors/error.h"

namespace internal::auth {

// Refusals, each with its kind and the text the client is told; callers compare with Is, never
// by text. The two super-admin refusals of delete and password reset are ErrSuperAdminProtected
// too (Is), with their own texts.
extern const pkg::errors::Error ErrInvalidCredentials;
extern const pkg::errors::Error ErrAdminDisabled;
extern const pkg::errors::Error ErrAdminNotFound;
extern const pkg::errors::Error ErrPasswordNotSet;
extern const pkg::errors::Error ErrWeakPassword;
extern const pkg::errors::Error ErrPhoneExists;
extern const pkg::errors::Error ErrPhoneMissing;
extern const pkg::errors::Error ErrCannotDeleteSelf;
extern const pkg::errors::Error ErrCannotChangeOwnRole;
extern const pkg::errors::Error ErrSuperAdminProtected;
extern const pkg::errors::Error ErrSuperAdminUndeletable;
extern const pkg::errors::Error ErrSuperAdminPasswordProtected;
extern const pkg::errors::Error ErrInvalidRole;
extern const pkg::errors::Error ErrSuperAdminOnly;
extern const pkg::errors::Error ErrUsePersonalPassword;
// Sign-in refused by the throttle (429); the reply's text wraps it with the minutes left.
extern const pkg::errors::Error ErrTooManyAttempts;

// The one form of a phone that accounts are stored, looked up and throttled under: the text
// without surrounding white space. The column's collation also ignores trailing spaces and folds
// case (and, with other collations, width and accents), so sign-in accepts an account only when
// its stored phone is this form byte for byte: no variant reaches it under another throttle key.
std::string_view CanonicalPhone(std::string_view phone);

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
AdminProfile ProfileOf(const api::Principal& principal);

// The bearer guard's view of a lookup: an account that is gone answers "invalid token", a disabled
// one ErrAdminDisabled's text, both unauthenticated; other failures pass up.
pkg::errors::Result<api::Principal> PrincipalOf(pkg::errors::Result<Admin> account);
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
  // `repo`, `jwt` and `throttle` (none: sign-in is not throttled) must outlive the service.
  Service(Repository& repo, const pkg::auth::JWT& jwt, PasswordChecker check = CheckPassword,
          LoginThrottle* throttle = nullptr);

  // With a throttle, attempts past its limits for the phone (its canonical form) or `client_ip`
  // are refused with ErrTooManyAttempts before anything else; failed and refused attempts are
  // logged (warn).
  pkg::errors::Result<LoginResponse> PasswordLogin(std::string_view phone,
                                                   std::string_view password,
                                                   std::string_view client_ip = {});
  pkg::errors::Result<AdminProfile> GetProfile(uint64_t admin_id);

  // The changes: each writes its audit entry (by `actor`) in the same transaction as the change.
  pkg::errors::Error SetPassword(const audit::Actor& actor, std::string_view password);
  pkg::errors::Result<AdminProfile> CreateAdmin(std::string_view name, std::string_view phone,
                                                std::string_view role, std::string_view password,
                                                const audit::Actor& actor);
  pkg::errors::Result<std::vector<AdminProfile>> ListAdmins();
  pkg::errors::Error DeleteAdmin(uint64_t target, const audit::Actor& actor);
  pkg::errors::Error UpdateRole(uint64_t target, const audit::Actor& actor, std::string_view role);
  pkg::errors::Error ResetPassword(uint64_t target, const audit::Actor& actor,
                                   std::string_view password);

  // The stored account behind a token (the bearer guard's check); ErrAdminNotFound when gone.
  pkg::errors::Result<Admin> GetAccount(uint64_t admin_id);
  // PrincipalOf(GetAccount): what the bearer guard hands on.
  pkg::errors::Result<api::Principal> LoadPrincipal(uint64_t admin_id) {
    return PrincipalOf(GetAccount(admin_id));
  }

 private:
  pkg::errors::Result<LoginResponse> generateLoginResponse(const Admin& admin);
  pkg::errors::Result<LoginResponse> checkLogin(std::string_view phone, std::string_view password);
  // Runs `write` on a repository bound to one transaction of the admin database, then inserts
  // `entry` (which `write` may complete) in it; either both are stored or neither. The whole may
  // run again after a conflict with a concurrent transaction: `write` touches only the database.
  pkg::errors::Error audited(audit::Entry entry,
                             const std::function<pkg::errors::Error(Repository&, audit::Entry&)>& write);

  Repository& repo_;
  const pkg::auth::JWT& jwt_;
  PasswordChecker check_;
  LoginThrottle* throttle_;
};

// Creates the first super admin at start-up when the table is empty; only logs its outcome.
void SeedInitialAdmin(Repository& repo, std::string_view name, std::string_view phone,
                      std::string_view password);

}  // namespace internal::auth
