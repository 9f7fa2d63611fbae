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

 private:
  Service& service_;
};

}  // namespace internal::dashboard
