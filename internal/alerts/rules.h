// The alerts' rules, each in one place: when an error fingerprint spikes, how long a failed send
// waits, and the signature a receiver checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace internal::alerts {

// A fingerprint spikes when the last hour saw at least `min_count` of it and more than `multiple`
// times its hourly average over the baseline (`baseline_total` over `baseline_hours`). A
// fingerprint without history spikes on `min_count` alone.
bool IsSpike(int64_t last_hour, int64_t baseline_total, double baseline_hours, double multiple, int64_t min_count);

// The wait after the `attempts`-th failed send (1, 2, ...): base, 2 x base, 4 x base, ... capped
// at a day.
std::chrono::seconds Backoff(int64_t attempts, std::chrono::seconds base);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`: the X-Signature-256
// header's value.
std::string Signature(std::string_view secret, std::string_view body);

}  // namespace internal::alerts
