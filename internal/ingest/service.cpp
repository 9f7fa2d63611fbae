// Ingest rules: event batches, heartbeats with online presence, player feedback.
#include "internal/ingest/service.h"

#include <chrono>

#include "internal/database/redis_keys.h"
#include "internal/ingest/truncate.h"
#include "pkg/logger/logger.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::errors::Result;
namespace lg = pkg::logger;

const Error ErrDeviceIDRequired = Error::New("device_id required");
const Error ErrEventsCount = Error::New("events must contain 1.." + std::to_string(kMaxEvents) + " items");
const Error ErrEventName = Error::New("event name required (≤64 chars)");
const Error ErrContentRequired = Error::New("content required");
const Error ErrStoreFailed = Error::New("store failed");

namespace {

const std::string kOnlineSet(database::kOnlineDevicesKey);

bool ValidID(std::string_view s) { return !s.empty() && s.size() <= kMaxIDBytes; }

}  // namespace

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<feedback::Repository> fb_repo,
                 std::shared_ptr<pkg::redis::Client> rdb, config::IngestConfig cfg)
    : repo_(std::move(repo)),
      fb_repo_(std::move(fb_repo)),
      rdb_(std::move(rdb)),
      cfg_(std::move(cfg)),
      screenshots_(cfg_.UploadDir, cfg_.MaxScreenshotKB) {}

void Service::UpsertDevice(std::string_view device_id, std::string_view app_version,
                           std::string_view platform, pkg::timex::Instant t) {
  if (Error err = repo_->UpsertDevice(device_id, app_version, platform, t); err.failed()) {
    lg::Error("ingest: upsert device failed", {lg::Err(err)});
  }
}

Result<size_t> Service::StoreEvents(EventsReq req) {
  if (!ValidID(req.device_id)) return ErrDeviceIDRequired;
  if (req.events.empty() || req.events.size() > kMaxEvents) return ErrEventsCount;
  const pkg::timex::Instant now = pkg::timex::Now();
  std::vector<Event> rows;
  rows.reserve(req.events.size());
  for (EventIn& in : req.events) {
    if (!ValidID(in.name)) return ErrEventName;
    Event e;
    e.DeviceID = req.device_id;
    e.SessionID = req.session_id;
    e.AppVersion = req.app_version;
    e.Platform = req.platform;
    e.Name = std::move(in.name);
    e.Props = std::move(in.props);
    e.ClientTs = in.ts;
    e.ReceivedAt = now;
    rows.push_back(std::move(e));
  }
  const size_t stored = rows.size();
  if (Error err = repo_->InsertEvents(std::move(rows)); err.failed()) {
    lg::Error("ingest: insert events failed", {lg::Err(err)});
    return ErrStoreFailed;
  }
  UpsertDevice(req.device_id, req.app_version, req.platform, now);
  return stored;
}

Error Service::Heartbeat(const HeartbeatReq& req) {
  if (!ValidID(req.device_id)) return ErrDeviceIDRequired;
  const pkg::timex::Instant now = pkg::timex::Now();
  const int64_t s = pkg::timex::UnixSeconds(now);
  if (auto added = rdb_->Do({"ZADD", kOnlineSet, std::to_string(s), req.device_id}); !added.ok()) {
    lg::Error("ingest: heartbeat zadd failed", {lg::Err(added.error())});
  } else {
    (void)rdb_->Do({"ZREMRANGEBYSCORE", kOnlineSet, "0", std::to_string(s - database::kOnlineTrimSeconds)});
  }
  if (Error err = repo_->UpsertDailyActive(req.device_id, pkg::timex::DayString(now)); err.failed()) {
    lg::Error("ingest: upsert daily_active failed", {lg::Err(err)});
    return ErrStoreFailed;
  }
  UpsertDevice(req.device_id, req.app_version, "", now);
  return {};
}

Result<uint64_t> Service::SubmitFeedback(FeedbackForm form) {
  if (form.content.empty()) return ErrContentRequired;
  feedback::Feedback fb;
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
  auto id = fb_repo_->Create(fb);
  if (!id.ok()) {
    lg::Error("ingest: create feedback failed", {lg::Err(id.error())});
    // A file no row points to would never be served or cleaned up.
    if (!fb.ScreenshotPath.empty()) screenshots_.Remove(fb.ScreenshotPath);
    return ErrStoreFailed;
  }
  if (!fb.DeviceID.empty()) UpsertDevice(fb.DeviceID, fb.AppVersion, fb.Platform, pkg::timex::Now());
  return id.value();
}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<feedback::Repository> fb_repo,
                                    std::shared_ptr<pkg::redis::Client> rdb, config::IngestConfig cfg) {
  return std::make_shared<Service>(std::move(repo), std::move(fb_repo), std::move(rdb), std::move(cfg));
}

}  // namespace internal::ingest
