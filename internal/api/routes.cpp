// The route table.
#include "internal/api/router.h"

#include <chrono>

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/ratelimit.h"
#include "internal/ingest/handler.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

void Health(pkg::httpx::Context& ctx) {
  pkg::response::JSON(ctx, 200, pkg::response::Json{{"status", "ok"}});
}

}  // namespace

// Handlers that touch MySQL, Redis or bcrypt are registered with `.blocking = true`.
void Router::setupRoutes(Engine& e) {
  e.Handle("GET", "/health", {Health});
  setupIngestRoutes(e);
}

void Router::setupIngestRoutes(Engine& e) {
  if (deps_.ingest_handler == nullptr) return;
  using std::chrono::seconds;
  namespace ingest = internal::ingest;
  const auto& cfg = deps_.ingest;
  std::shared_ptr<ingest::Handler> h = deps_.ingest_handler;
  // Not owned: the client lives as long as the process's dependencies.
  std::shared_ptr<pkg::redis::Client> rdb(std::shared_ptr<pkg::redis::Client>(), deps_.redis);
  HandlerFunc app_key = middleware::AppKey(cfg.AppKey);
  e.Handle("POST", "/api/v1/events",
           {app_key, middleware::RateLimit("events", seconds(60), rdb, cfg.EventsPerMin),
            [h](pkg::httpx::Context& c) { h->Events(c); }},
           {.body_limit = ingest::kEventsBodyLimit, .blocking = true});
  e.Handle("POST", "/api/v1/heartbeat",
           {app_key, middleware::RateLimit("heartbeat", seconds(60), rdb, cfg.HeartbeatPerMin),
            [h](pkg::httpx::Context& c) { h->Heartbeat(c); }},
           {.body_limit = ingest::kHeartbeatBodyLimit, .blocking = true});
  e.Handle("POST", "/api/v1/feedback",
           {app_key, middleware::RateLimit("feedback", seconds(600), rdb, cfg.FeedbackPer10Min),
            [h](pkg::httpx::Context& c) { h->Feedback(c); }},
           {.body_limit = ingest::kFeedbackBodyLimit, .blocking = true});
}

}  // namespace internal::api
