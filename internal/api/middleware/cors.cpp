// Cross-origin headers.
#include "internal/api/middleware/cors.h"

#include "pkg/httpx/target.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc CORS(std::string prefix) {
  return [prefix = std::move(prefix)](pkg::httpx::Context& ctx) {
    if (pkg::httpx::UnderPath(ctx.req().path, prefix)) {
      auto& h = ctx.res().headers;
      // No earlier step writes headers: add, and make room for the ones the handler adds.
      h.Reserve(10);
      h.Add("Access-Control-Allow-Origin", "*");
      h.Add("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.Add("Access-Control-Allow-Headers", "Content-Type, Authorization");
      h.Add("Access-Control-Max-Age", "86400");
    }
    if (ctx.req().method == "OPTIONS") {
      ctx.res().status = 204;
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
