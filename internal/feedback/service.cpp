// Player feedback rules: submission with an optional screenshot, and the operators' review.
#include "internal/feedback/service.h"

#include <tuple>

#include <cctz/time_zone.h>

#include "internal/api/csv.h"
#include "internal/database/limits.h"
#include "internal/feedback/labels.h"
#include "internal/feedback/truncate.h"
#include "pkg/logger/logger.h"
#include "pkg/text/text.h"

namespace internal::feedback {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
namespace lg = pkg::logger;

const Error ErrContentRequired = Error::New(Kind::kInvalid, "content required");
const Error ErrStoreFailed = Error::New("store failed");
const Error ErrFeedbackNotFound = Error::New(Kind::kNotFound, "feedback not found");
const Error ErrNoteFull = Error::New(
    Kind::kInvalid, "admin_note is full: this entry would take it past " + std::to_string(database::kTextBytes) + " bytes");
const Error ErrInvalidStatus =
    Error::New(Kind::kInvalid, "status must be one of: open, in_progress, resolved, ignored");
const Error ErrNoScreenshot = Error::New(Kind::kNotFound, "no screenshot");
const Error ErrScreenshotPath = Error::New(Kind::kInvalid, "invalid screenshot path");

namespace {

// A name the upload directory can hold directly: no separator, not "." or "..", no NUL.
bool IsBareFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Service::Service(Repository& repo, ScreenshotStore screenshots, DeviceRecorder record_device)
    : repo_(repo), screenshots_(std::move(screenshots)), record_device_(std::move(record_device)) {}

Result<uint64_t> Service::Submit(FeedbackForm form) {
  if (form.content.empty()) return ErrContentRequired;
  Feedback fb;
  // Bytes that are not UTF-8 (a log tail cut anywhere, a broken client) would make the utf8mb4
  // columns refuse the whole report: they are kept as U+FFFD instead.
  using pkg::text::ToValidUtf8;
  fb.Content = ToValidUtf8(form.content);
  // The short texts are cut to their columns (a player's report beats a perfect label); the long
  // ones are refused whole when the column cannot hold them, measured as stored.
  fb.DeviceID = Truncate(ToValidUtf8(form.device_id), database::kDeviceIDSize);
  fb.AppVersion = Truncate(ToValidUtf8(form.app_version), database::kAppVersionSize);
  fb.Platform = Truncate(ToValidUtf8(form.platform), database::kPlatformSize);
  fb.Category = Truncate(ToValidUtf8(form.category), database::kCategorySize);
  fb.Contact = Truncate(ToValidUtf8(form.contact), database::kContactSize);
  fb.SaveSummary = ToValidUtf8(form.save_summary);
  fb.LogTail = ToValidUtf8(form.log_tail);
  for (const auto& [field, value, max] : {std::tuple{"content", &fb.Content, database::kTextBytes},
                                          std::tuple{"save_summary", &fb.SaveSummary, database::kTextBytes},
                                          std::tuple{"log_tail", &fb.LogTail, database::kMediumTextBytes}}) {
    if (Error err = database::CheckSize(field, *value, max); err.failed()) return err;
  }
  if (form.screenshot) {
    auto name = screenshots_.Save(*form.screenshot);
    if (!name.ok()) return name.error();
    fb.ScreenshotPath = std::move(name).value();
  }
  auto id = repo_.Create(fb);
  if (!id.ok()) {
    // The message the ingest API has always logged, kept for those who search the log.
    lg::Error("ingest: create feedback failed", {lg::Err(id.error())});
    // A file no row points to would never be served or cleaned up.
    if (!fb.ScreenshotPath.empty()) screenshots_.Remove(fb.ScreenshotPath);
    return ErrStoreFailed;
  }
  if (!fb.DeviceID.empty() && record_device_) {
    record_device_(fb.DeviceID, fb.AppVersion, fb.Platform, pkg::timex::Now());
  }
  return id.value();
}

Result<FeedbackPage> Service::List(ListQuery q) {
  FeedbackPage page;
  page.page = q.page <= 0 ? 1 : q.page;
  page.page_size = q.page_size < 1 || q.page_size > kMaxPageSize ? kDefaultPageSize : q.page_size;
  auto r = repo_.List(page.page, page.page_size, q.filter);
  if (!r.ok()) return Error::Prefix("list feedbacks failed: ", r.error());
  page.list = std::move(r->rows);
  page.total = r->total;
  return page;
}

Result<bool> Service::ExportPage(const ListFilter& filter, uint64_t* before, int64_t limit, std::string& out) {
  auto rows = repo_.ExportRows(filter, *before, limit);
  if (!rows.ok()) return Error::Prefix("export feedbacks failed: ", rows.error());
  // Texts as the console renders them: tags by label, "-" for an empty version or platform,
  // "未留" for no contact.
  const auto dash = [](const std::string& v) { return v.empty() ? std::string_view("-") : std::string_view(v); };
  for (const Feedback& fb : rows.value()) {
    const std::string id = std::to_string(fb.ID);
    const std::string created = api::CsvTime(fb.CreatedAt);
    pkg::csv::AppendRow(out, {id, CategoryLabel(fb.Category), fb.Content, dash(fb.AppVersion), dash(fb.Platform),
                              StatusLabel(fb.Status), created, fb.DeviceID,
                              fb.Contact.empty() ? std::string_view("未留") : fb.Contact});
    *before = fb.ID;
  }
  return static_cast<int64_t>(rows->size()) == limit;
}

Result<Feedback> Service::Get(uint64_t id) {
  auto fb = repo_.GetByID(id);
  if (fb.ok()) return fb;
  if (fb.error().Is(pkg::mysql::ErrNoRows)) return ErrFeedbackNotFound;
  return Error::Prefix("get feedback failed: ", fb.error());
}

Error Service::Reply(uint64_t id, std::string_view author, std::string_view content) {
  if (content.empty()) return ErrContentRequired;
  if (Error err = database::CheckSize("content", content, kMaxReplyBytes); err.failed()) return err;
  if (auto fb = Get(id); !fb.ok()) return fb.error();
  const pkg::timex::Instant now = pkg::timex::Now();
  std::string entry = "[" + cctz::format("%Y-%m-%d %H:%M:%S", now, pkg::timex::Loc()) + "] ";
  entry.append(author).append(": ").append(content);
  auto appended = repo_.AppendAdminNote(id, entry, database::kTextBytes, now);
  if (!appended.ok()) return Error::Prefix("reply failed: ", appended.error());
  if (appended.value()) return {};
  // No room, unless the row went away since it was read.
  if (auto fb = Get(id); !fb.ok()) return fb.error();
  return ErrNoteFull;
}

Error Service::UpdateStatus(uint64_t id, std::string_view status) {
  bool known = false;
  for (std::string_view s : kStatuses) known = known || s == status;
  if (!known) return ErrInvalidStatus;
  if (Error err = repo_.UpdateStatus(id, status, pkg::timex::Now()); err.failed()) {
    return Error::Prefix("update status failed: ", err);
  }
  return {};
}

Result<std::string> Service::ScreenshotFile(uint64_t id) {
  auto fb = Get(id);
  if (!fb.ok()) return fb.error();
  const std::string& name = fb->ScreenshotPath;
  if (name.empty()) return ErrNoScreenshot;
  if (!IsBareFileName(name)) return ErrScreenshotPath;
  return screenshots_.PathOf(name);
}

std::string_view ScreenshotContentType(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

}  // namespace internal::feedback
