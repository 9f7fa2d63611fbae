// Every Redis key of the system, its format and lifetime, in one place.
// Nothing in Redis is authoritative; losing it loses no data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::database {

// ---- Rate-limit counters "rl:<bucket>:<client address>:<window number>" (string, INCR) ----

struct RateLimitBucket {
  std::string_view name;
  int64_t window_seconds;
};
inline constexpr RateLimitBucket kEventsBucket{"events", 60};
inline constexpr RateLimitBucket kHeartbeatBucket{"heartbeat", 60};
inline constexpr RateLimitBucket kFeedbackBucket{"feedback", 600};

// Fixed windows aligned to multiples of the window length since the Unix epoch.
inline int64_t RateLimitWindow(int64_t unix_seconds, int64_t window_seconds) {
  int64_t q = unix_seconds / window_seconds;
  return (unix_seconds % window_seconds < 0) ? q - 1 : q;
}

// An IPv6 address brings its own colons; keys are never parsed back.
inline std::string RateLimitKey(std::string_view bucket, std::string_view client_ip, int64_t window) {
  std::string key = "rl:";
  key.append(bucket).append(":").append(client_ip).append(":").append(std::to_string(window));
  return key;
}

// EXPIRE set by the request that created the counter (INCR returned 1).
inline int64_t RateLimitTTLSeconds(const RateLimitBucket& b) { return b.window_seconds + 1; }

// ---- Online set (sorted set: member device id, score Unix seconds of the last heartbeat) ----

inline constexpr std::string_view kOnlineDevicesKey = "online:devices";
// Counted as online for this long after the last heartbeat (inclusive).
inline constexpr int64_t kOnlineWindowSeconds = 120;
// A heartbeat removes members whose score is at most now minus this.
inline constexpr int64_t kOnlineTrimSeconds = 600;

// ---- Overview cache "admin:stats:daily:v4:<day>:<scope>:<version>" (hash, 60 s) ----

inline constexpr int64_t kOverviewCacheTTLSeconds = 60;
inline constexpr std::string_view kOverviewFieldTotalDevices = "total_devices";
inline constexpr std::string_view kOverviewFieldNewToday = "new_today";
inline constexpr std::string_view kOverviewFieldActiveToday = "active_today";
inline constexpr std::string_view kOverviewFieldEventsToday = "events_today";
inline constexpr std::string_view kOverviewFieldTopEvents = "top_events";  // JSON array, "[]" when empty

// The audience scope segment: "all" only when the `source` parameter is exactly "all".
inline std::string_view OverviewScope(std::string_view source_param) {
  return source_param == "all" ? "all" : "player";
}

// The version segment: the `version` parameter, or "all" when it is empty. A literal version
// that would read as that ("all", or anything starting with "=") gets a "=" in front, so that a
// filtered overview never shares the unfiltered one's entry and no two versions share one.
inline std::string OverviewVersion(std::string_view version_param) {
  if (version_param.empty()) return "all";
  if (version_param == "all" || version_param.starts_with('=')) return "=" + std::string(version_param);
  return std::string(version_param);
}

// `day` is a business day YYYY-MM-DD; `scope` and `version` as given by the two helpers above.
inline std::string OverviewCacheKey(std::string_view day, std::string_view scope, std::string_view version) {
  std::string key = "admin:stats:daily:v4:";
  key.append(day).append(":").append(scope).append(":").append(version);
  return key;
}

// ---- Sign-in failures "login:fail:phone:<hash>" and "login:fail:ip:<client network>" (string) ----
// Counted with INCR before the password is compared; the first count of a window sets its expiry
// to the window's length (login.window_minutes), so a window runs from its first attempt.

// `phone_sha256_hex` is the SHA-256 of the phone's canonical form (auth::CanonicalPhone) as 64
// lower-case hex digits: any phone text, however long or odd, makes a key of the same shape.
inline std::string LoginFailPhoneKey(std::string_view phone_sha256_hex) {
  return "login:fail:phone:" + std::string(phone_sha256_hex);
}

// `client_network` as pkg::httpx::LimitNetwork writes it: an IPv4 address, or an IPv6 /64
// ("2001:db8:1:2::/64").
inline std::string LoginFailIPKey(std::string_view client_network) {
  return "login:fail:ip:" + std::string(client_network);
}

// ---- Demo marker (string: decimal Unix seconds of the last seeding, no expiry) ----

inline constexpr std::string_view kDemoSeededAtKey = "demo:seeded_at";

}  // namespace internal::database
