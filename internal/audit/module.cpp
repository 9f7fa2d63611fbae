// The change log route: super admins only.
#include "internal/audit/module.h"

#include "internal/auth/model.h"

namespace internal::audit {

void Module::AddRoutes(api::Routes& routes) {
  routes.Admin("GET", "/admin/api/audit-logs", auth::kRoleSuperAdmin,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal&) { h->List(c); });
}

}  // namespace internal::audit
