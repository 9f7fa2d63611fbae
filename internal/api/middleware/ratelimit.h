// Client guard: per-address request limit in fixed windows counted in Redis.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/database/redis_keys.h"
#include "pkg/httpx/context.h"
#include "pkg/redis/redis.h"

namespace internal::api::middleware {

// Unix seconds; replaceable so that window boundaries can be tested.
using UnixClock = std::function<int64_t()>;

// Counts every request that reaches it under the bucket's key for the client address and window
// (INCR; the first hit of a window sets the bucket's expiry) and answers 429 "rate limit exceeded"
// once the count passes `limit`. A Redis failure lets the request through.
// `client` must outlive the step.
pkg::httpx::HandlerFunc RateLimit(database::RateLimitBucket bucket, pkg::redis::Client& client,
                                  int64_t limit, UnixClock now = {});

}  // namespace internal::api::middleware
