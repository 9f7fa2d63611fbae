// HTTP binding of player feedback: the multipart form in, the new id out; the review endpoints.
#include "internal/feedback/handler.h"

#include <optional>

#include "internal/api/body.h"
#include "internal/api/csv.h"
#include "internal/api/params.h"
#include "internal/feedback/truncate.h"
#include "pkg/httpx/multipart.h"
#include "pkg/httpx/static.h"
#include "pkg/response/response.h"

namespace internal::feedback {

using pkg::errors::Error;
using pkg::httpx::Context;
namespace response = pkg::response;

namespace {

// Review failures: refusals answer their own text; an internal error answers its text too, which
// is the operation's prefix and the database's message.
void FailReview(Context& ctx, const Error& err) {
  const int status = response::StatusOf(err.kind());
  response::Error(ctx, status, status * 1000 + 1, err.text());
}

// The list's filters, read the same way by the page and the download.
ListFilter FilterOf(const Context& ctx) {
  return {.status = ctx.req().Query("status"),
          .category = ctx.req().Query("category"),
          .keyword = ctx.req().Query("keyword")};
}

}  // namespace

void Handler::Submit(Context& ctx) {
  if (ctx.req().body_too_large) return pkg::response::BodyTooLarge(ctx, kSubmitBodyLimit);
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
  counts_.stored.Inc();
  pkg::response::Success(ctx, pkg::response::Json{{"id", id.value()}});
}


void Handler::List(Context& ctx) {
  ListQuery q;
  q.page = api::QueryInt(ctx, "page", 1);
  q.page_size = api::QueryInt(ctx, "page_size", kDefaultPageSize);
  q.filter = FilterOf(ctx);
  auto page = service_.List(std::move(q));
  if (!page.ok()) return FailReview(ctx, page.error());
  response::Json list = response::Json::array();
  for (const Feedback& fb : page->list) list.push_back(ToJson(fb));
  response::Success(ctx, response::Json{{"list", std::move(list)},
                                        {"page", page->page},
                                        {"page_size", page->page_size},
                                        {"total", page->total}});
}

void Handler::Export(Context& ctx) {
  api::CsvPages pages = [svc = &service_, filter = FilterOf(ctx), before = uint64_t{0}](std::string& out) mutable {
    return svc->ExportPage(filter, &before, kExportPageRows, out);
  };
  api::SendCsv(ctx, {"feedbacks.csv", "反馈列表.csv"}, kExportHeader, std::move(pages), "export feedbacks failed");
}

void Handler::Get(Context& ctx) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "invalid id");
  auto fb = service_.Get(*id);
  if (!fb.ok()) {
    // 400 here, unlike the screenshot route.
    if (fb.error().Is(ErrFeedbackNotFound)) return response::BadRequest(ctx, ErrFeedbackNotFound.text());
    return FailReview(ctx, fb.error());
  }
  response::Success(ctx, ToJson(fb.value()));
}

void Handler::Screenshot(Context& ctx) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "invalid id");
  auto path = service_.ScreenshotFile(*id);
  if (!path.ok()) return FailReview(ctx, path.error());
  // Only an upload's first bytes were checked: the browser must not guess another type.
  ctx.res().headers.Set("X-Content-Type-Options", "nosniff");
  pkg::httpx::ServeFile(ctx, path.value(), ScreenshotContentType(path.value()));
}

void Handler::Reply(Context& ctx, const api::Principal& self) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "invalid id");
  // admin_name is still sent by the console and older callers, and ignored: the note names the
  // signed-in account, so no one can write in another's name.
  std::string content;
  if (!api::ReadStringMembers(ctx.req().body, {{"content", &content, true}})) {
    return response::BadRequest(ctx, ErrContentRequired.text());
  }
  const std::string& author = self.Name.empty() ? self.Phone : self.Name;
  if (Error err = service_.Reply(*id, author, content); err.failed()) {
    if (err.Is(ErrFeedbackNotFound)) return response::BadRequest(ctx, ErrFeedbackNotFound.text());
    return FailReview(ctx, err);
  }
  if (record_) {
    // The note's start only: the entry stays small.
    record_(audit::Change(audit::ActorOf(ctx, self), audit::kFeedbackNote, audit::kTargetFeedback,
                          std::to_string(*id),
                          {{"admin_name", author}, {"content", std::string(Truncate(content, 200))}}));
  }
  response::Success(ctx);
}

void Handler::UpdateStatus(Context& ctx, const api::Principal& self) {
  auto id = api::PathID(ctx);
  if (!id) return response::BadRequest(ctx, "invalid id");
  std::string status;
  if (!api::ReadStringMembers(ctx.req().body, {{"status", &status}})) {
    return response::BadRequest(ctx, ErrInvalidStatus.text());
  }
  if (Error err = service_.UpdateStatus(*id, status); err.failed()) return FailReview(ctx, err);
  if (record_) {
    record_(audit::Change(audit::ActorOf(ctx, self), audit::kFeedbackStatus, audit::kTargetFeedback,
                          std::to_string(*id), {{"status", status}}));
  }
  response::Success(ctx);
}

}  // namespace internal::feedback
