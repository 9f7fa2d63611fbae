// Feedback rows on the game database.
#include "internal/feedback/repository.h"

#include <chrono>

namespace internal::feedback {

pkg::errors::Result<uint64_t> Repository::Create(const Feedback& fb) {
  const pkg::mysql::Time now{std::chrono::system_clock::now()};
  auto r = db_.Exec(
      "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
      "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {fb.DeviceID, fb.AppVersion, fb.Platform, fb.Category, fb.Content, fb.Contact, fb.SaveSummary,
       fb.LogTail, fb.ScreenshotPath, fb.Status,
       fb.AdminNote, now, now});
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

}  // namespace internal::feedback
