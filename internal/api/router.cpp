// Building the router: global steps in their order, then the route table.
#include "internal/api/router.h"

#include "internal/api/console.h"
#include "internal/api/middleware/cors.h"
#include "internal/api/middleware/gzip.h"
#include "internal/api/middleware/recovery.h"

namespace internal::api {

std::shared_ptr<Engine> NewEngine(std::string_view log_level_name, middleware::LogSink sink) {
  auto engine = std::make_shared<Engine>();
  engine->Use(middleware::Recovery());
  engine->Use(middleware::Logger(std::string(log_level_name), std::move(sink)));
  engine->Use(middleware::CORS());
  engine->Use(middleware::Gzip());
  engine->NoRoute(console::Serve);
  return engine;
}

std::unique_ptr<Router> NewRouter(RouterDeps deps) {
  return std::make_unique<Router>(std::move(deps));
}

std::shared_ptr<const pkg::httpx::Handler> Router::Setup(std::string_view log_level_name) {
  auto engine = NewEngine(log_level_name);
  setupRoutes(*engine);
  return engine;
}

}  // namespace internal::api
