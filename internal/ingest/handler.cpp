// HTTP binding of the ingest API: POST /api/v1/events and /api/v1/heartbeat.
#include "internal/ingest/handler.h"

#include "pkg/response/response.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::httpx::Context;

namespace {

void Refuse(Context& ctx, const Error& err) { pkg::response::Fail(ctx, err, ErrStoreFailed.text()); }

}  // namespace

void Handler::Events(Context& ctx) {
  if (ctx.req().body_too_large) return pkg::response::BodyTooLarge(ctx, kEventsBodyLimit);
  auto req = DecodeEvents(ctx.req().body);
  if (!req.ok()) {
    Refuse(ctx, req.error());
    return;
  }
  auto accepted = svc_.StoreEvents(std::move(req).value());
  if (!accepted.ok()) {
    Refuse(ctx, accepted.error());
    return;
  }
  counts_.events_stored.Inc(static_cast<uint64_t>(accepted.value()));
  pkg::response::Success(ctx, pkg::response::Json{{"accepted", accepted.value()}});
}

void Handler::Heartbeat(Context& ctx) {
  // An over-long heartbeat is just another unreadable body: there is no 413 here.
  if (ctx.req().body_too_large) {
    Refuse(ctx, ErrInvalidJSON);
    return;
  }
  auto req = DecodeHeartbeat(ctx.req().body);
  if (!req.ok()) {
    Refuse(ctx, req.error());
    return;
  }
  if (Error err = svc_.Heartbeat(req.value()); err.failed()) {
    Refuse(ctx, err);
    return;
  }
  counts_.heartbeats_stored.Inc();
  pkg::response::Success(ctx);
}

}  // namespace internal::ingest
