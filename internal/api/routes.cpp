// Route registration for modules: admin routes get the bearer guard, then the role guard.
#include "internal/api/routes.h"

#include "internal/api/middleware/auth.h"
#include "pkg/response/response.h"

namespace internal::api {

void Routes::Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> steps,
                    RouteOptions options) {
  engine_.Handle(std::move(method), pattern, std::move(steps), options);
}

void Routes::Admin(std::string method, std::string_view pattern, int8_t level,
                   PrincipalHandler handler, RouteOptions options) {
  // A body over the limit was not kept: past the guards, the handler would read it as empty and
  // answer a refusal about its fields.
  handler = [limit = options.body_limit, next = std::move(handler)](pkg::httpx::Context& ctx, const Principal& p) {
    if (ctx.req().body_too_large) return pkg::response::BodyTooLarge(ctx, limit);
    next(ctx, p);
  };
  if (level != kAnyRole) handler = middleware::RequireRole(level, std::move(handler));
  engine_.Handle(std::move(method), pattern, {middleware::Auth(jwt_, lookup_, std::move(handler))},
                 options);
}

}  // namespace internal::api
