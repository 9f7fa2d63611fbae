// Ingest rules: event batches, heartbeats with online presence, player feedback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/feedback/repository.h"
#include "internal/ingest/decode.h"
#include "internal/ingest/repository.h"
#include "internal/ingest/screenshot.h"
#include "pkg/errors/error.h"
#include "pkg/redis/redis.h"

namespace internal::ingest {

inline constexpr size_t kMaxEvents = 100;
inline constexpr size_t kMaxIDBytes = 64;

// Refusals (400, the text is the message) and the store failure (500).
extern const pkg::errors::Error ErrDeviceIDRequired;
extern const pkg::errors::Error ErrEventsCount;
extern const pkg::errors::Error ErrEventName;
extern const pkg::errors::Error ErrContentRequired;
extern const pkg::errors::Error ErrStoreFailed;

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
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<feedback::Repository> fb_repo,
          std::shared_ptr<pkg::redis::Client> rdb, config::IngestConfig cfg);

  // Validates and stores a batch (taking its texts over); the number of events stored.
  pkg::errors::Result<size_t> StoreEvents(EventsReq req);
  // Online set, daily activity, device row.
  pkg::errors::Error Heartbeat(const HeartbeatReq& req);
  // Stores the screenshot and the row (taking the form's texts over); the new feedback id.
  // Screenshot refusals come back as the errors of ScreenshotStore.
  pkg::errors::Result<uint64_t> SubmitFeedback(FeedbackForm form);

 private:
  void UpsertDevice(std::string_view device_id, std::string_view app_version, std::string_view platform,
                    pkg::timex::Instant t);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<feedback::Repository> fb_repo_;
  std::shared_ptr<pkg::redis::Client> rdb_;
  config::IngestConfig cfg_;
  ScreenshotStore screenshots_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<feedback::Repository> fb_repo,
                                    std::shared_ptr<pkg::redis::Client> rdb, config::IngestConfig cfg);

}  // namespace internal::ingest
