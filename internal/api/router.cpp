// Building the router: global steps in their order, the frame's own routes.
#include "internal/api/router.h"

#include "internal/api/console.h"
#include "internal/api/middleware/cors.h"
#include "internal/api/middleware/gzip.h"
#include "internal/api/middleware/nostore.h"
#include "internal/api/middleware/recovery.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

void Health(pkg::httpx::Context& ctx) {
  ctx.Write(200, std::string(pkg::response::kContentType), R"({"status":"ok"})");
}

}  // namespace

std::shared_ptr<Engine> NewEngine(std::string_view log_level_name, middleware::LogSink sink) {
  auto engine = std::make_shared<Engine>();
  engine->Use(middleware::Recovery());
  engine->Use(middleware::Logger(std::string(log_level_name), std::move(sink)));
  engine->Use(middleware::CORS(std::string(kClientAPI)));
  engine->Use(middleware::Gzip());
  engine->Handle("GET", "/health", {Health}, {.io_free = true});
  // The console's files are served from memory.
  engine->NoRoute(console::Serve, {.io_free = true});
  engine->Finish(middleware::NoStore(std::string(kAdminAPI)));
  return engine;
}

}  // namespace internal::api
