// Fixed bearer token guard.
#include "internal/api/middleware/token.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <string_view>

#include "pkg/response/response.h"
#include "pkg/text/text.h"

namespace internal::api::middleware {
namespace {

using pkg::errors::Error;
using pkg::errors::Kind;

const Error ErrMissingHeader = Error::New(Kind::kUnauthenticated, "missing authorization header");
const Error ErrBadFormat = Error::New(Kind::kUnauthenticated, "invalid authorization format");
const Error ErrBadToken = Error::New(Kind::kUnauthenticated, "invalid token");

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

void Refuse(pkg::httpx::Context& ctx, const Error& err) {
  pkg::response::Fail(ctx, err, "");
  ctx.Abort();
}

}  // namespace

pkg::httpx::HandlerFunc StaticBearer(std::string token) {
  // Digests of equal length hide the token's length as well as where a guess goes wrong.
  return [want = Sha256(token)](pkg::httpx::Context& ctx) {
    auto header = ctx.req().headers.Get("Authorization");
    std::string_view value = header ? pkg::text::Trim(*header, " \t\r\n\v\f") : std::string_view();
    if (value.empty()) return Refuse(ctx, ErrMissingHeader);
    const size_t space = value.find(' ');
    if (space == std::string_view::npos || value.substr(0, space) != "Bearer") {
      return Refuse(ctx, ErrBadFormat);
    }
    const Digest got = Sha256(value.substr(space + 1));
    if (CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) return Refuse(ctx, ErrBadToken);
  };
}

}  // namespace internal::api::middleware
