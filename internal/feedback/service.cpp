// Player feedback rules: submission with an optional screenshot.
#include "internal/feedback/service.h"

#include "internal/feedback/truncate.h"
#include "pkg/logger/logger.h"

namespace internal::feedback {

using pkg::errors::Error;
using pkg::errors::Kind;
using pkg::errors::Result;
namespace lg = pkg::logger;

const Error ErrContentRequired = Error::New(Kind::kInvalid, "content required");
const Error ErrStoreFailed = Error::New("store failed");

Service::Service(Repository& repo, ScreenshotStore screenshots, DeviceRecorder record_device)
    : repo_(repo), screenshots_(std::move(screenshots)), record_device_(std::move(record_device)) {}

Result<uint64_t> Service::Submit(FeedbackForm form) {
  if (form.content.empty()) return ErrContentRequired;
  Feedback fb;
  fb.Content = std::move(form.content);
  fb.DeviceID = Truncate(form.device_id, 64);
  fb.AppVersion = Truncate(form.app_version, 32);
  fb.Platform = Truncate(form.platform, 32);
  fb.Category = Truncate(form.category, 32);
  fb.Contact = Truncate(form.contact, 128);
  fb.SaveSummary = std::move(form.save_summary);
  fb.LogTail = std::move(form.log_tail);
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

}  // namespace internal::feedback
