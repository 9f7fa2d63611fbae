// The feedback routes: submission behind the ingest API's key and its own rate limit.
#include "internal/feedback/module.h"

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/ratelimit.h"

namespace internal::feedback {

void Module::AddRoutes(api::Routes& routes) {
  namespace mw = api::middleware;
  routes.Handle("POST", "/api/v1/feedback",
                {mw::AppKey(cfg_.AppKey),
                 mw::RateLimit(database::kFeedbackBucket, redis_, cfg_.FeedbackPer10Min),
                 [h = &handler_](pkg::httpx::Context& c) { h->Submit(c); }},
                {.body_limit = kSubmitBodyLimit});
}

}  // namespace internal::feedback
