// Bearer guards: an admin token is only as good as the account it names is now; a fixed
// token is compared without giving away where a guess differs.
#include "internal/api/middleware/auth.h"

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
const Error ErrRole = Error::New(Kind::kForbidden, "权限不足");

void Refuse(pkg::httpx::Context& ctx, const Error& err) {
  pkg::response::Fail(ctx, err, "verify account failed");
  ctx.Abort();
}

// The token of "Authorization: Bearer <token>", or the refusal.
pkg::errors::Result<std::string_view> BearerToken(const pkg::httpx::Request& req) {
  auto header = req.headers.Get("Authorization");
  std::string_view value = header ? pkg::text::Trim(*header, " \t\r\n\v\f") : std::string_view();
  if (value.empty()) return ErrMissingHeader;
  size_t space = value.find(' ');
  if (space == std::string_view::npos || value.substr(0, space) != "Bearer") return ErrBadFormat;
  return value.substr(space + 1);
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest Sha256(std::string_view s) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

}  // namespace

pkg::httpx::HandlerFunc Auth(const pkg::auth::JWT& jwt, PrincipalLookup lookup, PrincipalHandler next) {
  return [&jwt, lookup = std::move(lookup), next = std::move(next)](pkg::httpx::Context& ctx) {
    auto token = BearerToken(ctx.req());
    if (!token.ok()) return Refuse(ctx, token.error());
    auto claims = jwt.Verify(token.value());
    if (!claims.ok()) {
      return Refuse(ctx, claims.error().Is(pkg::auth::ErrTokenExpired) ? pkg::auth::ErrTokenExpired
                                                                       : pkg::auth::ErrTokenInvalid);
    }
    // The token proves who signed in; what they may do now is the stored account's business.
    auto principal = lookup(claims->AdminID);
    if (!principal.ok()) return Refuse(ctx, principal.error());
    next(ctx, principal.value());
  };
}

PrincipalHandler RequireRole(int8_t level, PrincipalHandler next) {
  return [level, next = std::move(next)](pkg::httpx::Context& ctx, const Principal& p) {
    if (p.Role > level) return Refuse(ctx, ErrRole);
    next(ctx, p);
  };
}

pkg::httpx::HandlerFunc StaticBearer(std::string token) {
  // Digests of equal length hide the token's length as well as where a guess goes wrong.
  return [want = Sha256(token)](pkg::httpx::Context& ctx) {
    auto got = BearerToken(ctx.req());
    if (!got.ok()) return Refuse(ctx, got.error());
    const Digest digest = Sha256(got.value());
    if (CRYPTO_memcmp(digest.data(), want.data(), want.size()) != 0) Refuse(ctx, pkg::auth::ErrTokenInvalid);
  };
}

}  // namespace internal::api::middleware
