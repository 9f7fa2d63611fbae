// Route registration for modules: admin routes get the bearer guard, then the role guard.
#include "internal/api/routes.h"

#include "internal/api/middleware/auth.h"

namespace internal::api {

void Routes::Handle(std::string method, std::string_view pattern, std::vector<HandlerFunc> steps,
                    RouteOptions options) {
  engine_.Handle(std::move(method), pattern, std::move(steps), options);
}

void Routes::Admin(std::string method, std::string_view pattern, int8_t level,
                   PrincipalHandler handler, RouteOptions options) {
  if (level != kAnyRole) handler = middleware::RequireRole(level, std::move(handler));
  engine_.Handle(std::move(method), pattern, {middleware::Auth(jwt_, lookup_, std::move(handler))},
                 options);
}

}  // namespace internal::api
