// HTTP endpoint of the change log.
#pragma once

#include "internal/audit/service.h"
#include "pkg/httpx/context.h"

namespace internal::audit {

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  // GET /admin/api/audit-logs?page&page_size&admin_id&action&start_date&end_date
  void List(pkg::httpx::Context& ctx);
  // GET /admin/api/audit-logs/export: the whole filtered log (the list's filters) as CSV.
  void Export(pkg::httpx::Context& ctx);

 private:
  Service& service_;
};

}  // namespace internal::audit
