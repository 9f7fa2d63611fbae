// The dashboard routes: readable by all three admin roles; a device's own events, like the
// feedback its player sent, only by operators and super admins.
#include "internal/dashboard/module.h"

namespace internal::dashboard {

// Registers every dashboard route as an admin GET. Handlers that ignore the principal are bound
// through read; only the error detail sees the caller.
void Module::AddRoutes(api::Routes& routes) {
  using Read = void (Handler::*)(pkg::httpx::Context&);
  // read holds routes by reference and is used only inside this call. Each callback keeps a
  // pointer to handler_, so the module must outlive the registered routes.
  const auto read = [&](std::string_view path, Read fn) {
    routes.Admin("GET", path, api::kRoleViewer,
                 [h = &handler_, fn](pkg::httpx::Context& c, const api::Principal&) { (h->*fn)(c); });
  };
  read("/admin/api/dashboard/overview", &Handler::GetOverview);
  read("/admin/api/dashboard/chart", &Handler::GetChart);
  read("/admin/api/dashboard/errors", &Handler::GetErrors);
  read("/admin/api/dashboard/versions", &Handler::GetVersions);
  read("/admin/api/dashboard/gameplay", &Handler::GetGameplay);
  read("/admin/api/dashboard/retention", &Handler::GetRetention);
  read("/admin/api/dashboard/errors/export", &Handler::ExportErrors);
  read("/admin/api/dashboard/gameplay/export", &Handler::ExportGameplay);
  read("/admin/api/dashboard/retention/export", &Handler::ExportRetention);
  // Open to viewers, but the principal is passed on because the handler's reply depends on the
  // caller's role.
  routes.Admin("GET", "/admin/api/dashboard/errors/detail", api::kRoleViewer,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal& p) { h->GetErrorDetail(c, p); });
  // The one route whose lowest role is kRoleOperator instead of kRoleViewer.
  routes.Admin("GET", "/admin/api/devices/:device_id/events", api::kRoleOperator,
               [h = &handler_](pkg::httpx::Context& c, const api::Principal&) { h->GetDeviceEvents(c); });
}

}  // namespace internal::dashboard
