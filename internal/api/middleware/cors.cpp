// Cross-origin headers.
#include "internal/api/middleware/cors.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc CORS() {
  return [](pkg::httpx::Context& ctx) {
    auto& h = ctx.res().headers;
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    h.Set("Access-Control-Max-Age", "86400");
    if (ctx.req().method == "OPTIONS") {
      ctx.res().status = 204;
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
