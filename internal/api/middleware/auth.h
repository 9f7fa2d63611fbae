// Admin guards: the bearer token guard `Auth` and the role guard `RequireRole`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/auth/model.h"
#include "pkg/auth/jwt.h"
#include "pkg/errors/error.h"
#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Reads the stored account behind a token; an error that Is(internal::auth::ErrAdminNotFound)
// when it no longer exists.
using AccountLookup = std::function<pkg::errors::Result<internal::auth::Admin>(uint64_t)>;

// Verifies the bearer token, then checks the account it names as it is now (gone, disabled),
// and stores "adminID" (uint64_t), "phone" (std::string) and "role" (int8_t) of that account.
// It reads the database: routes behind it run on the worker pool.
pkg::httpx::HandlerFunc Auth(std::shared_ptr<const pkg::auth::JWT> jwt, AccountLookup lookup);

// Admits a stored "role" whose code is at most `level` (a lower code has more power).
pkg::httpx::HandlerFunc RequireRole(int8_t level);

}  // namespace internal::api::middleware
