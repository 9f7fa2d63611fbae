// HTTP binding of the dashboards: query parameters in, envelopes out.
#pragma once

#include "internal/dashboard/service.h"
#include "pkg/httpx/context.h"

namespace internal::dashboard {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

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

 private:
  Service& service_;
};

}  // namespace internal::dashboard
