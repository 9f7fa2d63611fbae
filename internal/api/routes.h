// How a module adds its routes: plain routes, and admin routes behind the bearer and role guards.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/engine.h"
#include "internal/api/principal.h"
#include "pkg/auth/jwt.h"

namespace internal::api {

// The level of an admin route that any signed-in account may use (bearer guard only).
inline constexpr int8_t kAnyRole = std::numeric_limits<int8_t>::max();

class Routes {
 public:
  // `engine` and `jwt` must outlive this object and every route it adds.
  Routes(Engine& engine, const pkg::auth::JWT& jwt, PrincipalLookup lookup)
      : engine_(engine), jwt_(jwt), lookup_(std::move(lookup)) {}

  // A route with its own steps (client guards first). Runs on the worker pool unless
  // `options.io_free`.
  void Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> steps,
              RouteOptions options = {});

  // An admin route: the bearer guard loads the principal, the role guard admits role codes up to
  // `level` (none with kAnyRole), then `handler` runs with the principal; a body over the route's
  // limit is answered 413 "body exceeds 1MB" (pkg::response::BodyTooLarge) instead.
  void Admin(std::string method, std::string_view pattern, int8_t level, PrincipalHandler handler,
             RouteOptions options = {});

 private:
  Engine& engine_;
  const pkg::auth::JWT& jwt_;
  PrincipalLookup lookup_;
};

}  // namespace internal::api
