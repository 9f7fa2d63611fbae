// HTTP binding of player feedback: the client's submission and the operators' review.
#pragma once

#include <cstddef>

#include "internal/feedback/service.h"
#include "pkg/httpx/context.h"

namespace internal::feedback {

// The body limit the submission route must be registered with; the handler answers an over-long
// body itself (413).
inline constexpr size_t kSubmitBodyLimit = 5 * 1024 * 1024;

class Handler {
 public:
  // `service` must outlive the handler.
  explicit Handler(Service& service) : service_(service) {}

  void Submit(pkg::httpx::Context& ctx);  // POST /api/v1/feedback

  // Review, behind the admin guards. Routes with an :id answer 400 "invalid id" for anything
  // but an unsigned decimal before reading a body.
  void List(pkg::httpx::Context& ctx);          // GET  /admin/api/feedbacks
  void Get(pkg::httpx::Context& ctx);           // GET  /admin/api/feedbacks/:id
  void Screenshot(pkg::httpx::Context& ctx);    // GET  /admin/api/feedbacks/:id/screenshot
  void Reply(pkg::httpx::Context& ctx);         // POST /admin/api/feedbacks/:id/reply
  void UpdateStatus(pkg::httpx::Context& ctx);  // PUT  /admin/api/feedbacks/:id/status

 private:
  Service& service_;
};

}  // namespace internal::feedback
