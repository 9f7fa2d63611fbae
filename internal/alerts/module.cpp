// GET /admin/api/alerts: super admins only.
#include "internal/alerts/module.h"

#include "internal/alerts/list.h"
#include "internal/api/params.h"
#include "pkg/response/response.h"
#include "pkg/timex/rfc3339.h"

namespace internal::alerts {
namespace {

// A missing time becomes JSON null, not an empty string. A present time is written as RFC 3339 in
// the zone that Loc() returns.
pkg::response::Json Time(const std::optional<pkg::timex::Instant>& t) {
  if (!t) return nullptr;
  return pkg::timex::FormatRFC3339(*t, pkg::timex::Loc());
}

}  // namespace

void Module::AddRoutes(api::Routes& routes) {
  // Only the super-admin role reaches this handler. The lambda holds the address of the DB that
  // db_ refers to, not of the module, so that DB must outlive the registered route.
  routes.Admin("GET", "/admin/api/alerts", api::kRoleSuperAdmin,
               [db = &db_](pkg::httpx::Context& ctx, const api::Principal&) {
                 // Absent query parameters default to page 1 and kDefaultPageSize. List then
                 // clamps out-of-range values, so the reply's page and page_size can differ from
                 // what was asked.
                 auto page = List(*db, api::QueryInt(ctx, "page", 1), api::QueryInt(ctx, "page_size", kDefaultPageSize));
                 // A database error ends the request through Fail with a user-facing message, and
                 // no list is built.
                 if (!page.ok()) return pkg::response::Fail(ctx, page.error(), "获取告警记录失败");
                 pkg::response::Json list = pkg::response::Json::array();
                 for (const Delivery& d : page->list) {
                   // Each JSON key mirrors one Delivery field. Both times go through Time, so an
                   // absent one is null.
                   list.push_back({{"id", d.id},
                                   {"alert_id", d.alert_id},
                                   {"created_at", Time(d.created_at)},
                                   {"kind", d.kind},
                                   {"subject", d.subject},
                                   {"webhook", d.webhook},
                                   {"attempts", d.attempts},
                                   {"status", d.status},
                                   {"last_error", d.last_error},
                                   {"updated_at", Time(d.updated_at)}});
                 }
                 // The reply echoes the clamped page and page_size, not the raw query values,
                 // together with the total row count.
                 pkg::response::Success(ctx, pkg::response::Json{{"list", std::move(list)},
                                                                  {"page", page->page},
                                                                  {"page_size", page->page_size},
                                                                  {"total", page->total}});
               });
}

}  // namespace internal::alerts
