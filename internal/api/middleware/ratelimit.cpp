// Client guard: per-address request limit in fixed windows counted in Redis.
#include "internal/api/middleware/ratelimit.h"

#include <string>

#include "pkg/response/response.h"
#include "pkg/timex/timex.h"

namespace internal::api::middleware {

namespace {

const pkg::errors::Error ErrRateLimited =
    pkg::errors::Error::New(pkg::errors::Kind::kRateLimited, "rate limit exceeded");

}  // namespace

pkg::httpx::HandlerFunc RateLimit(database::RateLimitBucket bucket, pkg::redis::Client& client,
                                  int64_t limit, UnixClock now) {
  if (!now) now = pkg::timex::UnixNow;
  return [bucket, &client, limit, now = std::move(now)](pkg::httpx::Context& ctx) {
    const std::string key =
        database::RateLimitKey(bucket.name, ctx.req().client_ip,
                               database::RateLimitWindow(now(), bucket.window_seconds));
    auto count = client.Incr(key);
    if (!count.ok()) return;  // fails open, silently: Redis only protects, it never refuses
    if (count.value() == 1) (void)client.Expire(key, database::RateLimitTTLSeconds(bucket));
    if (count.value() > limit) {
      pkg::response::Fail(ctx, ErrRateLimited, "");
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
