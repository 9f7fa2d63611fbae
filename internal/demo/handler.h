// HTTP endpoints of the demo data: seed and purge (super admins only, by the route table).
#pragma once

#include "internal/api/principal.h"
#include "internal/audit/model.h"
#include "internal/demo/service.h"
#include "pkg/httpx/context.h"

namespace internal::demo {

class Handler {
 public:
  // `record` receives each seeding and purge once it is done: the demo data lives in the game
  // database, the change log in the admin database, so no transaction holds both.
  explicit Handler(Service& service, audit::Recorder record = {})
      : service_(service), record_(std::move(record)) {}

  // Neither reads a body; failures answer a fixed text and the handlers log nothing.
  void Seed(pkg::httpx::Context& ctx, const api::Principal& self);   // POST   /admin/api/demo-data
  void Purge(pkg::httpx::Context& ctx, const api::Principal& self);  // DELETE /admin/api/demo-data

 private:
  Service& service_;
  audit::Recorder record_;
};

}  // namespace internal::demo
