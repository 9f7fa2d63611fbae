// HTTP binding of player feedback: the multipart form in, the new id out.
#include "internal/feedback/handler.h"

#include "pkg/httpx/multipart.h"
#include "pkg/response/response.h"

namespace internal::feedback {

using pkg::httpx::Context;

void Handler::Submit(Context& ctx) {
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
  auto id = service_.Submit(std::move(in));
  if (!id.ok()) return pkg::response::Fail(ctx, id.error(), ErrStoreFailed.text());
  pkg::response::Success(ctx, pkg::response::Json{{"id", id.value()}});
}

}  // namespace internal::feedback
