// The route table.
#include "internal/api/router.h"

#include "internal/api/middleware/appkey.h"
#include "internal/api/middleware/auth.h"
#include "internal/api/middleware/ratelimit.h"
#include "internal/ingest/handler.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

using Ctx = pkg::httpx::Context;

void Health(pkg::httpx::Context& ctx) {
  ctx.Write(200, std::string(pkg::response::kContentType), R"({"status":"ok"})");
}

}  // namespace

// Handlers that touch MySQL, Redis or bcrypt are registered with `.blocking = true`; so is every
// route behind `Auth`, which reads the account behind the token.
void Router::setupRoutes(Engine& e) {
  e.Handle("GET", "/health", {Health});
  setupIngestRoutes(e);

  if (deps_.jwt && deps_.auth && deps_.sysconfig) {
    namespace mw = middleware;
    const RouteOptions blocking{.blocking = true};
    auto service = deps_.auth->service();
    auto lookup = [service](uint64_t id) { return service->GetAccount(id); };
    auto auth = [&] { return mw::Auth(deps_.jwt, lookup); };  // one per route group
    auto h = deps_.auth;
    auto sc = deps_.sysconfig;

    e.Handle("POST", "/admin/api/auth/login", {[h](Ctx& c) { h->PasswordLogin(c); }}, blocking);
    const auto self = auth();
    e.Handle("GET", "/admin/api/auth/profile", {self, [h](Ctx& c) { h->GetProfile(c); }}, blocking);
    e.Handle("PUT", "/admin/api/auth/password", {self, [h](Ctx& c) { h->SetPassword(c); }},
             blocking);
    e.Handle("GET", "/admin/api/sys-config", {auth(), [sc](Ctx& c) { sc->Get(c); }}, blocking);

    const auto admins = auth();
    const auto super = mw::RequireRole(1);
    e.Handle("POST", "/admin/api/admins", {admins, super, [h](Ctx& c) { h->CreateAdmin(c); }},
             blocking);
    e.Handle("GET", "/admin/api/admins", {admins, super, [h](Ctx& c) { h->ListAdmins(c); }},
             blocking);
    e.Handle("DELETE", "/admin/api/admins/:id",
             {admins, super, [h](Ctx& c) { h->DeleteAdmin(c); }}, blocking);
    e.Handle("PUT", "/admin/api/admins/:id/role",
             {admins, super, [h](Ctx& c) { h->UpdateRole(c); }}, blocking);
    e.Handle("PUT", "/admin/api/admins/:id/password",
             {admins, super, [h](Ctx& c) { h->ResetPassword(c); }}, blocking);
  }
}

void Router::setupIngestRoutes(Engine& e) {
  if (deps_.ingest_handler == nullptr) return;
  namespace ingest = internal::ingest;
  const auto& cfg = deps_.ingest;
  std::shared_ptr<ingest::Handler> h = deps_.ingest_handler;
  // Not owned: the client lives as long as the process's dependencies.
  std::shared_ptr<pkg::redis::Client> rdb(std::shared_ptr<pkg::redis::Client>(), deps_.redis);
  HandlerFunc app_key = middleware::AppKey(cfg.AppKey);
  e.Handle("POST", "/api/v1/events",
           {app_key, middleware::RateLimit(database::kEventsBucket, rdb, cfg.EventsPerMin),
            [h](Ctx& c) { h->Events(c); }},
           {.body_limit = ingest::kEventsBodyLimit, .blocking = true});
  e.Handle("POST", "/api/v1/heartbeat",
           {app_key, middleware::RateLimit(database::kHeartbeatBucket, rdb, cfg.HeartbeatPerMin),
            [h](Ctx& c) { h->Heartbeat(c); }},
           {.body_limit = ingest::kHeartbeatBodyLimit, .blocking = true});
  e.Handle("POST", "/api/v1/feedback",
           {app_key, middleware::RateLimit(database::kFeedbackBucket, rdb, cfg.FeedbackPer10Min),
            [h](Ctx& c) { h->Feedback(c); }},
           {.body_limit = ingest::kFeedbackBodyLimit, .blocking = true});
}

}  // namespace internal::api
