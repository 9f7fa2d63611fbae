// The change log route: super admins only.
#include "internal/audit/module.h"

namespace internal::audit {

void Module::AddRoutes(api::Routes& routes) {
  // Each route captures a pointer to handler_, so the routes stay usable only while this Module
  // lives. The role passed to Admin gates the route, and the lambdas ignore the principal.
  routes.Admin("GET", "/admin/api/audit-logs", api::kRoleSuperAdmin,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal&) { h->List(c); });
  routes.Admin("GET", "/admin/api/audit-logs/export", api::kRoleSuperAdmin,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal&) { h->Export(c); });
}

}  // namespace internal::audit
