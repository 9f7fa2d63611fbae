// The demo data routes: seeding and purging, for super admins only.
#include "internal/demo/module.h"

namespace internal::demo {

void Module::AddRoutes(api::Routes& routes) {
  using pkg::httpx::Context;
  routes.Admin("POST", "/admin/api/demo-data", api::kRoleSuperAdmin,
               [h = &handler_](Context& c, const api::Principal& p) { h->Seed(c, p); });
  routes.Admin("DELETE", "/admin/api/demo-data", api::kRoleSuperAdmin,
               [h = &handler_](Context& c, const api::Principal& p) { h->Purge(c, p); });
}

}  // namespace internal::demo
