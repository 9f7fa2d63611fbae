// HTTP endpoints of the demo data: seed and purge (super admins only, by the route table).
#pragma once

#include "internal/demo/service.h"
#include "pkg/httpx/context.h"

namespace internal::demo {

class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // Neither reads a body; failures answer a fixed text and the handlers log nothing.
  void Seed(pkg::httpx::Context& ctx);   // POST   /admin/api/demo-data
  void Purge(pkg::httpx::Context& ctx);  // DELETE /admin/api/demo-data

 private:
  Service& service_;
};

}  // namespace internal::demo
