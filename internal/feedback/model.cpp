// The JSON layout of a feedback.
#include "internal/feedback/model.h"

#include "pkg/timex/rfc3339.h"

namespace internal::feedback {

nlohmann::ordered_json ToJson(const Feedback& fb) {
  // Both timestamps are formatted with the process zone's offset. ordered_json keeps the keys in
  // the order listed below.
  const cctz::time_zone& local = pkg::timex::LocalZone();
  return {
      {"id", fb.ID},
      {"device_id", fb.DeviceID},
      {"app_version", fb.AppVersion},
      {"platform", fb.Platform},
      {"category", fb.Category},
      {"content", fb.Content},
      {"contact", fb.Contact},
      {"save_summary", fb.SaveSummary},
      {"log_tail", fb.LogTail},
      {"screenshot_path", fb.ScreenshotPath},
      {"status", fb.Status},
      {"admin_note", fb.AdminNote},
      {"created_at", pkg::timex::FormatRFC3339(fb.CreatedAt, local)},
      {"updated_at", pkg::timex::FormatRFC3339(fb.UpdatedAt, local)},
  };
}

}  // namespace internal::feedback
