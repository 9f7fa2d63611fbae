// The route table.
#include "internal/api/router.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

void Health(pkg::httpx::Context& ctx) {
  ctx.Write(200, std::string(pkg::response::kContentType), R"({"status":"ok"})");
}

}  // namespace

// Handlers that touch MySQL, Redis or bcrypt are registered with `.blocking = true`.
void Router::setupRoutes(Engine& e) {
  e.Handle("GET", "/health", {Health});
}

}  // namespace internal::api
