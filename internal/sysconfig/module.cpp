// The system configuration route: any signed-in account.
#include "internal/sysconfig/module.h"

namespace internal::sysconfig {

void Module::AddRoutes(api::Routes& routes) {
  routes.Admin("GET", "/admin/api/sys-config", api::kAnyRole,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal&) { h->Get(c); });
}

}  // namespace internal::sysconfig
