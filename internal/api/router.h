// The request router: global steps, the route table, the console for everything else.
#pragma once

#include <memory>
#include <string_view>

#include "internal/api/engine.h"
#include "internal/api/middleware/logger.h"
#include "internal/auth/handler.h"
#include "internal/config/config.h"
#include "internal/sysconfig/handler.h"
#include "pkg/auth/jwt.h"
#include "pkg/httpx/handler.h"

namespace pkg::redis {
class Client;
}

namespace internal::api {

// What the routes are built from, in this order; each domain handler joins as it lands.
struct RouterDeps {
  std::shared_ptr<const pkg::auth::JWT> jwt;
  std::shared_ptr<internal::auth::Handler> auth;
  std::shared_ptr<internal::sysconfig::Handler> sysconfig;
  internal::config::IngestConfig ingest;
  pkg::redis::Client* redis = nullptr;
};

class Router {
 public:
  explicit Router(RouterDeps deps) : deps_(std::move(deps)) {}

  // The handler the HTTP server serves: global steps, routes, console fall-through.
  std::shared_ptr<const pkg::httpx::Handler> Setup(std::string_view log_level_name);

 private:
  void setupRoutes(Engine& engine);

  RouterDeps deps_;
};

std::unique_ptr<Router> NewRouter(RouterDeps deps);

// An engine with the global steps (failure guard, request log, CORS, gzip) and the console for
// unmatched requests, but no routes. `sink` replaces the process logger for the request log.
std::shared_ptr<Engine> NewEngine(std::string_view log_level_name, middleware::LogSink sink = {});

}  // namespace internal::api
