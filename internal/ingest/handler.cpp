// HTTP binding of the ingest API: POST /api/v1/events, /api/v1/heartbeat, /api/v1/feedback.
#include "internal/ingest/handler.h"

#include "pkg/httpx/multipart.h"
#include "pkg/response/response.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::httpx::Context;

namespace {

// Store failures are the server's; every other refusal is the client's, with its own text.
void Refuse(Context& ctx, const Error& err) {
  if (err.Is(ErrStoreFailed)) {
    pkg::response::InternalError(ctx, err.text());
  } else {
    pkg::response::BadRequest(ctx, err.text());
  }
}

}  // namespace

void Handler::Events(Context& ctx) {
  if (ctx.req().body_too_large) {
    pkg::response::Error(ctx, 413, 413001, "body exceeds 256KB");
    return;
  }
  auto req = DecodeEvents(ctx.req().body);
  if (!req.ok()) {
    Refuse(ctx, req.error());
    return;
  }
  auto accepted = svc_->StoreEvents(std::move(req).value());
  if (!accepted.ok()) {
    Refuse(ctx, accepted.error());
    return;
  }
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
  if (Error err = svc_->Heartbeat(req.value()); err.failed()) {
    Refuse(ctx, err);
    return;
  }
  pkg::response::Success(ctx);
}

void Handler::Feedback(Context& ctx) {
  if (ctx.req().body_too_large) {
    pkg::response::Error(ctx, 413, 413001, "body exceeds 5MB");
    return;
  }
  auto form = pkg::httpx::ParseMultipart(ctx.req().headers.Get("Content-Type").value_or(""),
                                         ctx.req().body);
  if (!form.ok()) {
    pkg::response::BadRequest(ctx, "invalid multipart form");
    return;
  }
  const auto& f = form.value();
  FeedbackForm in;
  in.content = f.Value("content");
  in.device_id = f.Value("device_id");
  in.app_version = f.Value("app_version");
  in.platform = f.Value("platform");
  in.category = f.Value("category");
  in.contact = f.Value("contact");
  in.save_summary = f.Value("save_summary");
  in.log_tail = f.Value("log_tail");
  if (const auto* shot = f.File("screenshot")) in.screenshot = shot->data;
  auto id = svc_->SubmitFeedback(std::move(in));
  if (!id.ok()) {
    Refuse(ctx, id.error());
    return;
  }
  pkg::response::Success(ctx, pkg::response::Json{{"id", id.value()}});
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> svc) {
  return std::make_shared<Handler>(std::move(svc));
}

}  // namespace internal::ingest
