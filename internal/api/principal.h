// The signed-in admin a guarded request acts for, as the bearer guard loaded it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/httpx/context.h"

namespace internal::api {

// Role codes: a lower code has more power. Admin routes take them as role-guard levels; they sit
// here, below the domains, so that a domain names a level without reaching into auth.
inline constexpr int8_t kRoleSuperAdmin = 1;
inline constexpr int8_t kRoleOperator = 2;
inline constexpr int8_t kRoleViewer = 3;

// The account row behind a verified token, read once per request; handlers take it from the
// guard instead of reading the row again. `Role` is one of the codes above.
struct Principal {
  uint64_t ID = 0;
  std::string Name;
  std::string Phone;
  int8_t Role = 0;
  bool HasPassword = false;
};

// Loads the account a verified token names. An account that may not sign in (gone, disabled)
// comes back as an error of kind kUnauthenticated carrying the text the client is told; any
// other failure is internal.
using PrincipalLookup = std::function<pkg::errors::Result<Principal>(uint64_t admin_id)>;

// The end of a guarded chain: the handler with the principal the guards admitted.
using PrincipalHandler = std::function<void(pkg::httpx::Context&, const Principal&)>;

}  // namespace internal::api
