// HTTP binding of the ingest API: POST /api/v1/events and /api/v1/heartbeat.
#pragma once

#include <cstddef>

#include "internal/ingest/service.h"
#include "pkg/httpx/context.h"

namespace internal::ingest {

// Body limits the routes must be registered with; the handlers answer an over-long body
// themselves (413, or 400 for the heartbeat).
inline constexpr size_t kEventsBodyLimit = 256 * 1024;
inline constexpr size_t kHeartbeatBodyLimit = 4096;

class Handler {
 public:
  // `svc` must outlive the handler.
  explicit Handler(Service& svc) : svc_(svc) {}

  void Events(pkg::httpx::Context& ctx);
  void Heartbeat(pkg::httpx::Context& ctx);

 private:
  Service& svc_;
};

}  // namespace internal::ingest
