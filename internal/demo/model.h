// Demo data: how its rows are marked, and the reply of a seeding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace internal::demo {

// Every demo row's device id starts with this; the purge finds demo data by it alone.
inline constexpr std::string_view kDevicePrefix = "demo-";
inline constexpr int kDeviceCount = 42;
inline constexpr int kOnlineCount = 7;  // demo-d01 to demo-d07 are put online
inline constexpr std::string_view kAppVersion = "1.0.9";
inline constexpr std::string_view kPlatform = "windows";

// demo-d01 ... demo-d42.
std::string DeviceID(int n);
// One session per device and active day: demo-s-<day>-<n>.
std::string SessionID(std::string_view day, int n);

struct SeedResult {
  int64_t Devices = 0;
  int64_t Events = 0;
  int64_t Feedbacks = 0;
  std::string PurgeAt;  // seeding time + 24 h, business zone, YYYY-MM-DD HH:MM
};

nlohmann::ordered_json ToJson(const SeedResult& r);

}  // namespace internal::demo
