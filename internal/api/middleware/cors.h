// Cross-origin headers on every reply; pre-flight requests answered here.
#pragma once

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Sets the allow-headers; OPTIONS on any path is answered 204 and stops the chain.
pkg::httpx::HandlerFunc CORS();

}  // namespace internal::api::middleware
