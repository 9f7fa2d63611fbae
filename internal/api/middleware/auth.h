// Admin guards: the bearer token guard `Auth` and the role guard `RequireRole`.
#pragma once

#include <cstdint>

#include "internal/api/principal.h"
#include "pkg/auth/jwt.h"
#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Verifies the bearer token, loads the account it names once through `lookup` (which refuses
// accounts that are gone or disabled) and hands that principal to `next`. It reads the
// database: routes behind it run on the worker pool. `jwt` must outlive the guard.
pkg::httpx::HandlerFunc Auth(const pkg::auth::JWT& jwt, PrincipalLookup lookup, PrincipalHandler next);

// Passes a principal whose stored role code is at most `level` (a lower code has more power) on
// to `next`; 403 "权限不足" for any other.
PrincipalHandler RequireRole(int8_t level, PrincipalHandler next);

}  // namespace internal::api::middleware
