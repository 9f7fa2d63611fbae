// Ingest rules: event batches, heartbeats with online presence, the device row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/ingest/decode.h"
#include "internal/ingest/repository.h"
#include "pkg/errors/error.h"
#include "pkg/redis/redis.h"

namespace internal::ingest {

inline constexpr size_t kMaxEvents = 100;

// Refusals (kInvalid, the text is the message) and the store failure (500, "store failed"). A
// text longer than its column is refused as database::CheckSize words it.
extern const pkg::errors::Error ErrDeviceIDRequired;
extern const pkg::errors::Error ErrEventsCount;
extern const pkg::errors::Error ErrEventName;
extern const pkg::errors::Error ErrStoreFailed;

class Service {
 public:
  // `repo` and `rdb` must outlive the service.
  Service(Repository& repo, pkg::redis::Client& rdb) : repo_(repo), rdb_(rdb) {}

  // Validates and stores a batch (taking its texts over); the number of events stored. Lengths
  // are bytes of UTF-8.
  pkg::errors::Result<size_t> StoreEvents(EventsReq req);
  // Online set, daily activity, device row.
  pkg::errors::Error Heartbeat(const HeartbeatReq& req);
  // Upserts the device row; a failure is logged, never returned (a secondary write).
  void RecordDevice(std::string_view device_id, std::string_view app_version,
                    std::string_view platform, pkg::timex::Instant t);

 private:
  Repository& repo_;
  pkg::redis::Client& rdb_;
};

}  // namespace internal::ingest
