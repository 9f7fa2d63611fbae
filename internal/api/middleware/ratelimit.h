// Client guard: per-address request limit in fixed windows counted in Redis.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/httpx/context.h"
#include "pkg/redis/redis.h"

namespace internal::api::middleware {

// Unix seconds; replaceable so that window boundaries can be tested.
using UnixClock = std::function<int64_t()>;

// Counts every request that reaches it under "rl:<bucket>:<client address>:<window number>"
// (INCR; the first hit of a window sets the expiry to window + 1 s) and answers 429
// "rate limit exceeded" once the count passes `limit`. A Redis failure lets the request through.
pkg::httpx::HandlerFunc RateLimit(std::string bucket, std::chrono::seconds window,
                                  std::shared_ptr<pkg::redis::Client> client, int64_t limit,
                                  UnixClock now = {});

}  // namespace internal::api::middleware
