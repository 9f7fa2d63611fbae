// Client guard: the shared application key in X-App-Key.
#include "internal/api/middleware/appkey.h"

#include <openssl/crypto.h>

#include "pkg/response/response.h"

namespace internal::api::middleware {
namespace {

using pkg::errors::Error;
using pkg::errors::Kind;

const Error ErrNotConfigured = Error::New(Kind::kUnavailable, "ingest not configured");
const Error ErrBadKey = Error::New(Kind::kUnauthenticated, "invalid app key");

}  // namespace

pkg::httpx::HandlerFunc AppKey(std::string key) {
  return [key = std::move(key)](pkg::httpx::Context& ctx) {
    if (key.empty()) {
      pkg::response::Fail(ctx, ErrNotConfigured, "");
      ctx.Abort();
      return;
    }
    std::string_view got = ctx.req().headers.Get("X-App-Key").value_or("");
    // The length is not secret; the bytes are compared without an early exit.
    if (got.size() != key.size() || CRYPTO_memcmp(got.data(), key.data(), key.size()) != 0) {
      pkg::response::Fail(ctx, ErrBadKey, "");
      ctx.Abort();
    }
  };
}

}  // namespace internal::api::middleware
