// HTTP binding of player feedback: POST /api/v1/feedback (review endpoints join here).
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

 private:
  Service& service_;
};

}  // namespace internal::feedback
