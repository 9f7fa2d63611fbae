// Client guard: the shared application key in X-App-Key.
#include "internal/api/middleware/appkey.h"

#include <openssl/crypto.h>

#include "pkg/response/response.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc AppKey(std::string key) {
  return [key = std::move(key)](pkg::httpx::Context& ctx) {
    if (key.empty()) {
      pkg::response::Error(ctx, 503, 503001, "ingest not configured");
      ctx.Abort();
      return;
    }
    std::string_view got = ctx.req().headers.Get("X-App-Key").value_or("");
    // The length is not secret; the bytes are compared without an early exit.
    if (got.size() != key.size() || CRYPTO_memcmp(got.data(), key.data(), key.size()) != 0) {
      pkg::response::Unauthorized(ctx, "invalid app key");
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
