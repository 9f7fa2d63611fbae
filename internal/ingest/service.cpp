// Ingest rules: event batches, heartbeats with online presence, the device row.
#include "internal/ingest/service.h"

#include <chrono>

#include "internal/database/limits.h"
#include "internal/database/redis_keys.h"
#include "pkg/logger/logger.h"

namespace internal::ingest {

using pkg::errors::Error;
using pkg::errors::Result;
namespace lg = pkg::logger;

using pkg::errors::Kind;

const Error ErrDeviceIDRequired = Error::New(Kind::kInvalid, "device_id required");
// The text is built from kMaxEvents, so with 100 it reads "events must contain 1..100 items".
const Error ErrEventsCount =
    Error::New(Kind::kInvalid, "events must contain 1.." + std::to_string(kMaxEvents) + " items");
const Error ErrEventName = Error::New(
    Kind::kInvalid, "event name required (≤" + std::to_string(database::kEventNameSize) + " chars)");
// No kind is given here, unlike the refusals above.
const Error ErrStoreFailed = Error::New("store failed");

namespace {

// Kept as std::string so it can sit in the Redis command lists beside the other strings.
const std::string kOnlineSet(database::kOnlineDevicesKey);

// Length is counted in bytes, not characters: an empty or over-long id fails.
bool ValidID(std::string_view s, size_t max_bytes) { return !s.empty() && s.size() <= max_bytes; }

// The batch's texts against their columns: a batch the database would refuse is never retried
// into a 500.
Error CheckBatchSizes(const EventsReq& req) {
  using database::CheckSize;
  // A missing or over-long device_id is reported before any other field.
  if (!ValidID(req.device_id, database::kDeviceIDSize)) return ErrDeviceIDRequired;
  if (Error err = CheckSize("session_id", req.session_id, database::kSessionIDSize); err.failed()) return err;
  if (Error err = CheckSize("app_version", req.app_version, database::kAppVersionSize); err.failed()) return err;
  return CheckSize("platform", req.platform, database::kPlatformSize);
}

}  // namespace

void Service::RecordDevice(std::string_view device_id, std::string_view app_version,
                           std::string_view platform, pkg::timex::Instant t) {
  if (Error err = repo_.UpsertDevice(device_id, app_version, platform, t); err.failed()) {
    lg::Error("ingest: upsert device failed", {lg::Err(err)});
  }
}

// Checks run on the batch fields, then the count, then each name while rows are built. A bad name
// anywhere refuses the whole batch before anything is written.
Result<size_t> Service::StoreEvents(EventsReq req) {
  if (Error err = CheckBatchSizes(req); err.failed()) return err;
  if (req.events.empty() || req.events.size() > kMaxEvents) return ErrEventsCount;
  // One instant stamps every row and the device row, so a whole batch shares a single ReceivedAt.
  const pkg::timex::Instant now = pkg::timex::Now();
  std::vector<Event> rows;
  rows.reserve(req.events.size());
  for (EventIn& in : req.events) {
    if (!ValidID(in.name, database::kEventNameSize)) return ErrEventName;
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
  // Read before the move below empties rows.
  const size_t stored = rows.size();
  if (Error err = repo_.InsertEvents(std::move(rows)); err.failed()) {
    lg::Error("ingest: insert events failed", {lg::Err(err)});
    // The database error goes only to the log; the caller sees ErrStoreFailed.
    return ErrStoreFailed;
  }
  // This runs only after the insert succeeded, and a failed device upsert leaves the returned
  // count unchanged.
  RecordDevice(req.device_id, req.app_version, req.platform, now);
  return stored;
}

Error Service::Heartbeat(const HeartbeatReq& req) {
  if (!ValidID(req.device_id, database::kDeviceIDSize)) return ErrDeviceIDRequired;
  // Only the device row keeps the version; its upsert failing would be logged, not answered.
  if (Error err = database::CheckSize("app_version", req.app_version, database::kAppVersionSize); err.failed()) {
    return err;
  }
  const pkg::timex::Instant now = pkg::timex::Now();
  const int64_t s = pkg::timex::UnixSeconds(now);
  // The score is Unix seconds, so a later heartbeat raises the device's score. A failed ZADD is
  // logged and the heartbeat goes on. The trim runs only after a successful add and drops scores
  // up to s - kOnlineTrimSeconds (s = 1000 with 300 drops 0..700); its result is ignored.
  if (auto added = rdb_.Do({"ZADD", kOnlineSet, std::to_string(s), req.device_id}); !added.ok()) {
    lg::Error("ingest: heartbeat zadd failed", {lg::Err(added.error())});
  } else {
    (void)rdb_.Do({"ZREMRANGEBYSCORE", kOnlineSet, "0", std::to_string(s - database::kOnlineTrimSeconds)});
  }
  // Daily activity is the only write here whose failure reaches the client.
  if (Error err = repo_.UpsertDailyActive(req.device_id, pkg::timex::DayString(now)); err.failed()) {
    lg::Error("ingest: upsert daily_active failed", {lg::Err(err)});
    return ErrStoreFailed;
  }
  // An empty platform keeps the stored one, through the upsert's LENGTH() = 0 test.
  RecordDevice(req.device_id, req.app_version, "", now);
  return {};
}

}  // namespace internal::ingest
