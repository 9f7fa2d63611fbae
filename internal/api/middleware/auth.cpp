// Admin guards: a token is only as good as the account it names is now.
#include "internal/api/middleware/auth.h"

#include <string_view>

#include "internal/auth/service.h"
#include "pkg/response/response.h"
#include "pkg/text/text.h"

namespace internal::api::middleware {
namespace {

namespace response = pkg::response;

void Refuse(pkg::httpx::Context& ctx, int status, std::string_view message) {
  if (status == 401) {
    response::Unauthorized(ctx, message);
  } else if (status == 403) {
    response::Forbidden(ctx, message);
  } else {
    response::InternalError(ctx, message);
  }
  ctx.Abort();
}

}  // namespace

pkg::httpx::HandlerFunc Auth(std::shared_ptr<const pkg::auth::JWT> jwt, AccountLookup lookup) {
  return [jwt = std::move(jwt), lookup = std::move(lookup)](pkg::httpx::Context& ctx) {
    auto header = ctx.req().headers.Get("Authorization");
    std::string_view value =
        header ? pkg::text::Trim(*header, " \t\r\n\v\f") : std::string_view();
    if (value.empty()) return Refuse(ctx, 401, "missing authorization header");
    size_t space = value.find(' ');
    if (space == std::string_view::npos || value.substr(0, space) != "Bearer") {
      return Refuse(ctx, 401, "invalid authorization format");
    }
    auto claims = jwt->Verify(value.substr(space + 1));
    if (!claims.ok()) {
      return Refuse(ctx, 401, claims.error().Is(pkg::auth::ErrTokenExpired)
                                ? pkg::auth::ErrTokenExpired.text()
                                : pkg::auth::ErrTokenInvalid.text());
    }
    // The token proves who signed in; what they may do now is the stored account's business.
    auto account = lookup(claims->AdminID);
    if (!account.ok()) {
      if (account.error().Is(internal::auth::ErrAdminNotFound)) {
        return Refuse(ctx, 401, pkg::auth::ErrTokenInvalid.text());
      }
      return Refuse(ctx, 500, "verify account failed");
    }
    if (account->Status == internal::auth::kStatusDisabled) {
      return Refuse(ctx, 401, internal::auth::ErrAdminDisabled.text());
    }
    ctx.Set("adminID", uint64_t{account->ID});
    ctx.Set("phone", std::string(account->Phone));
    ctx.Set("role", int8_t{account->Role});
    ctx.Next();
  };
}

pkg::httpx::HandlerFunc RequireRole(int8_t level) {
  return [level](pkg::httpx::Context& ctx) {
    if (ctx.Value("role") == nullptr) return Refuse(ctx, 401, "unauthorized");
    auto role = ctx.Get<int8_t>("role");
    if (!role || *role > level) return Refuse(ctx, 403, "权限不足");
    ctx.Next();
  };
}

}  // namespace internal::api::middleware
