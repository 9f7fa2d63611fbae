// Client guard: per-address request limit in fixed windows counted in Redis.
#include "internal/api/middleware/ratelimit.h"

#include "internal/database/redis_keys.h"
#include "pkg/response/response.h"
#include "pkg/timex/timex.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc RateLimit(std::string bucket, std::chrono::seconds window,
                                  std::shared_ptr<pkg::redis::Client> client, int64_t limit,
                                  UnixClock now) {
  if (!now) now = pkg::timex::UnixNow;
  const int64_t w = window.count() > 0 ? window.count() : 1;
  return [bucket = std::move(bucket), w, client = std::move(client), limit,
          now = std::move(now)](pkg::httpx::Context& ctx) {
    if (client == nullptr) return;
    const std::string key = database::RateLimitKey(bucket, ctx.req().client_ip,
                                                   database::RateLimitWindow(now(), w));
    auto count = client->Incr(key);
    if (!count.ok()) return;  // fails open, silently: Redis only protects, it never refuses
    if (count.value() == 1) (void)client->Expire(key, w + 1);
    if (count.value() > limit) {
      pkg::response::Error(ctx, 429, 429001, "rate limit exceeded");
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
