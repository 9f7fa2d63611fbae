// HTTP binding of the ingest API: POST /api/v1/events and /api/v1/heartbeat.
#pragma once

#include <cstddef>

#include "internal/api/middleware/refusals.h"
#include "internal/ingest/service.h"
#include "pkg/httpx/context.h"
#include "pkg/metrics/metrics.h"

namespace internal::ingest {

// Body limits the routes must be registered with; the handlers answer an over-long body
// themselves (413, or 400 for the heartbeat).
inline constexpr size_t kEventsBodyLimit = 256 * 1024;
inline constexpr size_t kHeartbeatBodyLimit = 4096;

// What the routes came to, read by the application's metrics.
struct Counts {
  pkg::metrics::Counter events_stored;
  pkg::metrics::Counter heartbeats_stored;
  api::middleware::Refusals events_refused;
  api::middleware::Refusals heartbeat_refused;
};

class Handler {
 public:
  // `svc` must outlive the handler.
  explicit Handler(Service& svc) : svc_(svc) {}

  Counts& counts() { return counts_; }

  void Events(pkg::httpx::Context& ctx);
  void Heartbeat(pkg::httpx::Context& ctx);

 private:
  Service& svc_;
  Counts counts_;
};

}  // namespace internal::ingest
