// Bearer guards: the admin token guard `Auth`, the role guard `RequireRole`, and `StaticBearer`
// for a route behind one fixed token from the configuration.
#pragma once

#include <cstdint>
#include <string>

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

// Passes a request whose Authorization header is "Bearer <token>"; any other gets 401 with the
// envelope ("missing authorization header", "invalid authorization format" or "invalid token").
// The comparison takes the same time wherever a guess differs, and whatever its length.
pkg::httpx::HandlerFunc StaticBearer(std::string token);

}  // namespace internal::api::middleware
