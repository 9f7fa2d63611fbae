// The ingest routes: the application key first, then the route's rate limit.
#include "internal/ingest/module.h"

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/ratelimit.h"
#include "internal/api/middleware/refusals.h"

namespace internal::ingest {

// Both routes get the same chain: the refusal counter, the application key, the per-minute limit
// in the route's own Redis bucket, then the handler. The body limit set here is the one the
// handler checks against.
void Module::AddRoutes(api::Routes& routes) {
  namespace mw = api::middleware;
  using pkg::httpx::Context;
  // The lambdas keep raw pointers into this module, so the module must outlive the routes.
  Handler* h = &handler_;
  Counts& counts = handler_.counts();
  routes.Handle("POST", "/api/v1/events",
                {mw::CountRefusals(counts.events_refused), mw::AppKey(cfg_.AppKey),
                 mw::RateLimit(database::kEventsBucket, redis_, cfg_.EventsPerMin),
                 [h](Context& c) { h->Events(c); }},
                {.body_limit = kEventsBodyLimit});
  routes.Handle("POST", "/api/v1/heartbeat",
                {mw::CountRefusals(counts.heartbeat_refused), mw::AppKey(cfg_.AppKey),
                 mw::RateLimit(database::kHeartbeatBucket, redis_, cfg_.HeartbeatPerMin),
                 [h](Context& c) { h->Heartbeat(c); }},
                {.body_limit = kHeartbeatBodyLimit});
}

}  // namespace internal::ingest
