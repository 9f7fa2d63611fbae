// Guard for a route behind one fixed bearer token from the configuration (not an admin account).
#pragma once

#include <string>

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Passes a request whose Authorization header is "Bearer <token>"; any other gets 401 with the
// envelope ("missing authorization header", "invalid authorization format" or "invalid token").
// The comparison takes the same time wherever the given token differs. `token` must not be
// empty.
pkg::httpx::HandlerFunc StaticBearer(std::string token);

}  // namespace internal::api::middleware
