// HTTP binding of the ingest API: POST /api/v1/events, /api/v1/heartbeat, /api/v1/feedback.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/ingest/service.h"
#include "pkg/httpx/context.h"

namespace internal::ingest {

// Body limits the routes must be registered with; the handlers answer an over-long body
// themselves (413, or 400 for the heartbeat).
inline constexpr size_t kEventsBodyLimit = 256 * 1024;
inline constexpr size_t kHeartbeatBodyLimit = 4096;
inline constexpr size_t kFeedbackBodyLimit = 5 * 1024 * 1024;

class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {}

  void Events(pkg::httpx::Context& ctx);
  void Heartbeat(pkg::httpx::Context& ctx);
  void Feedback(pkg::httpx::Context& ctx);

 private:
  std::shared_ptr<Service> svc_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> svc);

}  // namespace internal::ingest
