// Client-route step: counts the route's refusals by reason for the operational metrics.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "pkg/httpx/context.h"
#include "pkg/metrics/metrics.h"

namespace internal::api::middleware {

enum class Refusal { kInvalidBody, kBadAppKey, kTooLarge, kRateLimited, kStoreFailed, kNotConfigured };
inline constexpr size_t kRefusalKinds = 6;

// "invalid_body", "bad_app_key", "too_large", "rate_limited", "store_failed", "not_configured".
std::string_view RefusalName(Refusal r);

struct Refusals {
  std::array<pkg::metrics::Counter, kRefusalKinds> by_reason;
  const pkg::metrics::Counter& operator[](Refusal r) const { return by_reason[size_t(r)]; }
};

// Runs the rest of the chain and counts its reply by status: on a client route each refusal
// status has one cause (400 body, 401 key, 413 size, 429 limit, 500 store, 503 ingest off).
// `counts` must outlive the step.
pkg::httpx::HandlerFunc CountRefusals(Refusals& counts);

}  // namespace internal::api::middleware
