// The request router: global steps, /health, the console for everything else; modules add routes.
#pragma once

#include <memory>
#include <string_view>

#include "internal/api/engine.h"
#include "internal/api/middleware/logger.h"

namespace internal::api {

// The game client's API, the one path called from other origins (CORS).
inline constexpr std::string_view kClientAPI = "/api/v1";
// The console's API: no reply under it may be kept by a cache.
inline constexpr std::string_view kAdminAPI = "/admin/api";

// An engine with the global steps (failure guard, request log, CORS for kClientAPI, gzip), GET
// /health and the console for unmatched requests; both run on the network thread; every reply
// under kAdminAPI is no-store. `sink` replaces the process logger for the request log.
std::shared_ptr<Engine> NewEngine(std::string_view log_level_name, middleware::LogSink sink = {});

}  // namespace internal::api
