// HTTP binding of player feedback: the client's submission and the operators' review.
#pragma once

#include <cstddef>

#include "internal/api/middleware/refusals.h"
#include "internal/api/principal.h"
#include "internal/audit/model.h"
#include "internal/feedback/service.h"
#include "pkg/httpx/context.h"
#include "pkg/metrics/metrics.h"

namespace internal::feedback {

// The body limit the submission route must be registered with; the handler answers an over-long
// body itself (413).
inline constexpr size_t kSubmitBodyLimit = 5 * 1024 * 1024;

// What submission came to, read by the application's metrics.
struct Counts {
  pkg::metrics::Counter stored;
  api::middleware::Refusals refused;
};

class Handler {
 public:
  // `service` must outlive the handler. `record` receives the review changes after they are made
  // (the change log lives in the admin database, the feedback in the game database).
  explicit Handler(Service& service, audit::Recorder record = {})
      : service_(service), record_(std::move(record)) {}

  void Submit(pkg::httpx::Context& ctx);  // POST /api/v1/feedback
  Counts& counts() { return counts_; }

  // Review, behind the admin guards. Routes with an :id answer 400 "invalid id" for anything
  // but an unsigned decimal before reading a body.
  void List(pkg::httpx::Context& ctx);          // GET  /admin/api/feedbacks
  // GET /admin/api/feedbacks/export: the whole filtered list (the list's filters) as CSV.
  void Export(pkg::httpx::Context& ctx);
  void Get(pkg::httpx::Context& ctx);           // GET  /admin/api/feedbacks/:id
  void Screenshot(pkg::httpx::Context& ctx);    // GET  /admin/api/feedbacks/:id/screenshot
  // POST /admin/api/feedbacks/:id/reply
  void Reply(pkg::httpx::Context& ctx, const api::Principal& self);
  // PUT  /admin/api/feedbacks/:id/status
  void UpdateStatus(pkg::httpx::Context& ctx, const api::Principal& self);

 private:
  Service& service_;
  audit::Recorder record_;
  Counts counts_;
};

}  // namespace internal::feedback
