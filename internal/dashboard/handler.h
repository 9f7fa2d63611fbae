// HTTP binding of the dashboards: query parameters in, envelopes out.
#pragma once

#include "internal/api/principal.h"
#include "internal/dashboard/service.h"
#include "pkg/auth/jwt.h"
#include "pkg/httpx/context.h"

namespace internal::dashboard {

class Handler {
 public:
  // `service` and `jwt` (whose secret tags the timeline's cursors) must outlive the handler.
  Handler(Service& service, const pkg::auth::JWT& jwt) : service_(service), jwt_(jwt) {}

  void GetOverview(pkg::httpx::Context& ctx);  // GET /admin/api/dashboard/overview
  void GetVersions(pkg::httpx::Context& ctx);  // GET /admin/api/dashboard/versions
  void GetChart(pkg::httpx::Context& ctx);     // GET /admin/api/dashboard/chart
  void GetErrors(pkg::httpx::Context& ctx);    // GET /admin/api/dashboard/errors
  void GetGameplay(pkg::httpx::Context& ctx);  // GET /admin/api/dashboard/gameplay
  void GetRetention(pkg::httpx::Context& ctx);  // GET /admin/api/dashboard/retention
  // CSV downloads of the tables: GET /admin/api/dashboard/{errors,gameplay,retention}/export,
  // with their routes' parameters (gameplay's `table` names one of kGameplayTables).
  void ExportErrors(pkg::httpx::Context& ctx);
  void ExportGameplay(pkg::httpx::Context& ctx);
  void ExportRetention(pkg::httpx::Context& ctx);
  // GET /admin/api/dashboard/errors/detail: the latest occurrences only for operators and super admins.
  void GetErrorDetail(pkg::httpx::Context& ctx, const api::Principal& self);
  void GetDeviceEvents(pkg::httpx::Context& ctx);  // GET /admin/api/devices/:device_id/events

 private:
  Service& service_;
  const pkg::auth::JWT& jwt_;
};

}  // namespace internal::dashboard
