// Admin guards: a token is only as good as the account it names is now.
#include "internal/api/middleware/auth.h"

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

}  // namespace

pkg::httpx::HandlerFunc Auth(const pkg::auth::JWT& jwt, PrincipalLookup lookup, PrincipalHandler next) {
  return [&jwt, lookup = std::move(lookup), next = std::move(next)](pkg::httpx::Context& ctx) {
    auto header = ctx.req().headers.Get("Authorization");
    std::string_view value =
        header ? pkg::text::Trim(*header, " \t\r\n\v\f") : std::string_view();
    if (value.empty()) return Refuse(ctx, ErrMissingHeader);
    size_t space = value.find(' ');
    if (space == std::string_view::npos || value.substr(0, space) != "Bearer") {
      return Refuse(ctx, ErrBadFormat);
    }
    auto claims = jwt.Verify(value.substr(space + 1));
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

}  // namespace internal::api::middleware
