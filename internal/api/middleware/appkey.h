// Client guard: the shared application key in X-App-Key.
#pragma once

#include <string>

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// 503 "ingest not configured" while no key is configured; 401 "invalid app key" unless the
// header equals the key (compared in constant time).
pkg::httpx::HandlerFunc AppKey(std::string key);

}  // namespace internal::api::middleware
