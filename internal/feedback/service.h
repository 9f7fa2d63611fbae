// Player feedback rules: submission with an optional screenshot (review joins here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/feedback/repository.h"
#include "internal/feedback/screenshot.h"
#include "pkg/errors/error.h"
#include "pkg/timex/timex.h"

namespace internal::feedback {

// Refusal (400) and the store failure (500, answered "store failed").
extern const pkg::errors::Error ErrContentRequired;
extern const pkg::errors::Error ErrStoreFailed;

// Records the client's device row (the ingest domain's); failures are the recorder's to log.
using DeviceRecorder = std::function<void(std::string_view device_id, std::string_view app_version,
                                          std::string_view platform, pkg::timex::Instant at)>;

// Text fields of a feedback form as sent; the screenshot's bytes when the form has one.
struct FeedbackForm {
  std::string content;
  std::string device_id;
  std::string app_version;
  std::string platform;
  std::string category;
  std::string contact;
  std::string save_summary;
  std::string log_tail;
  std::optional<std::string_view> screenshot;
};

class Service {
 public:
  Service(Repository& repo, ScreenshotStore screenshots, DeviceRecorder record_device);

  // Stores the screenshot and the row (taking the form's texts over); the new feedback id.
  // Screenshot refusals come back as the errors of ScreenshotStore.
  pkg::errors::Result<uint64_t> Submit(FeedbackForm form);

 private:
  Repository& repo_;
  ScreenshotStore screenshots_;
  DeviceRecorder record_device_;
};

}  // namespace internal::feedback
