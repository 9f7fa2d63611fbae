// Rows of the telemetry tables: raw events, known devices, daily activity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/timex/timex.h"

namespace internal::ingest {

struct Event {
  uint64_t ID = 0;
  std::string DeviceID;
  std::string SessionID;
  std::string AppVersion;
  std::string Platform;
  std::string Name;
  std::string Props;  // a JSON object as text
  int64_t ClientTs = 0;  // the client's own timestamp, as sent
  pkg::timex::Instant ReceivedAt{};

  static constexpr std::string_view TableName() { return "events"; }
};

struct Device {
  std::string DeviceID;
  pkg::timex::Instant FirstSeen{};
  pkg::timex::Instant LastSeen{};
  std::string AppVersion;
  std::string Platform;

  static constexpr std::string_view TableName() { return "devices"; }
};

// One row per device and business day (YYYY-MM-DD) on which the device was active.
struct DailyActive {
  std::string DeviceID;
  std::string Date;

  static constexpr std::string_view TableName() { return "daily_active"; }
};

}  // namespace internal::ingest
