// The feedback routes: submission behind the ingest API's key and its own rate limit; review for
// operators and super admins.
#include "internal/feedback/module.h"

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/ratelimit.h"
#include "internal/api/middleware/refusals.h"

namespace internal::feedback {

void Module::AddRoutes(api::Routes& routes) {
  namespace mw = api::middleware;
  // The body limit must be kSubmitBodyLimit: Submit reports that same number when it answers 413.
  // The middlewares come before the handler in the listed order.
  routes.Handle("POST", "/api/v1/feedback",
                {mw::CountRefusals(handler_.counts().refused), mw::AppKey(cfg_.AppKey),
                 mw::RateLimit(database::kFeedbackBucket, redis_, cfg_.FeedbackPer10Min),
                 [h = &handler_](pkg::httpx::Context& c) { h->Submit(c); }},
                {.body_limit = kSubmitBodyLimit});

  using Review = void (Handler::*)(pkg::httpx::Context&);
  // Adapts a handler method that takes only the context to the admin route signature and drops the
  // principal. Every route here uses kRoleOperator, and the export test shows super admins pass as
  // well.
  const auto review = [&](std::string method, std::string_view path, Review fn) {
    routes.Admin(std::move(method), path, api::kRoleOperator,
                 [h = &handler_, fn](pkg::httpx::Context& c, const api::Principal&) { (h->*fn)(c); });
  };
  review("GET", "/admin/api/feedbacks", &Handler::List);
  review("GET", "/admin/api/feedbacks/export", &Handler::Export);
  review("GET", "/admin/api/feedbacks/:id", &Handler::Get);
  review("GET", "/admin/api/feedbacks/:id/screenshot", &Handler::Screenshot);
  using Change = void (Handler::*)(pkg::httpx::Context&, const api::Principal&);
  // Unlike `review`, this passes the principal on. Reply and UpdateStatus need it for the note's
  // author and the change log's actor.
  const auto change = [&](std::string method, std::string_view path, Change fn) {
    routes.Admin(std::move(method), path, api::kRoleOperator,
                 [h = &handler_, fn](pkg::httpx::Context& c, const api::Principal& p) { (h->*fn)(c, p); });
  };
  change("POST", "/admin/api/feedbacks/:id/reply", &Handler::Reply);
  change("PUT", "/admin/api/feedbacks/:id/status", &Handler::UpdateStatus);
}

}  // namespace internal::feedback
