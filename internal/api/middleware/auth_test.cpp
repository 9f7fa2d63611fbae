// The bearer and role guards: header forms, token failures, and the account as it is now.
#include "internal/api/middleware/auth.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/auth/service.h"

namespace internal::api::middleware {
namespace {

using internal::auth::Admin;
using pkg::httpx::Context;

// Tokens signed with any other secret must fail verification.
constexpr char kSecret[] = "guard-secret";

// Status 1 is the active value here; the disabled test shows 2 refuses while 0 still passes.
Admin MakeAdmin(uint64_t id, std::string phone, int8_t role) {
  Admin a;
  a.ID = id;
  a.Name = "admin" + std::to_string(id);
  a.Phone = std::move(phone);
  a.Password = "x";
  a.Role = role;
  a.Status = 1;
  return a;
}

struct Outcome {
  int status = 0;
  std::string body;
  bool handler_ran = false;
  std::optional<Principal> principal;
};

class GuardTest : public ::testing::Test {
 protected:
  // The second argument is a lifetime; the expired case builds a JWT with 0 to get a token that is
  // already stale.
  const pkg::auth::JWT jwt_ = pkg::auth::NewJWT(kSecret, 1);
  std::map<uint64_t, Admin> accounts_;
  // Makes every lookup fail with a plain error, which the guard turns into a 500.
  bool db_down_ = false;
  // Counts lookups so a test can check the account is read once per request.
  int lookups_ = 0;

  void SetUp() override {
    accounts_[1] = MakeAdmin(1, "13800000001", 1);
    accounts_[2] = MakeAdmin(2, "13800000002", 2);
    accounts_[3] = MakeAdmin(3, "13800000003", 3);
  }

  // The account service's classification over an in-memory table.
  PrincipalLookup Lookup() {
    // Rows go through internal::auth::PrincipalOf, so these tests see the service's own
    // classification: not found, disabled, or a store failure.
    return [this](uint64_t id) {
      ++lookups_;
      auto row = [&]() -> pkg::errors::Result<Admin> {
        if (db_down_) return pkg::errors::Error::New("connection refused");
        auto it = accounts_.find(id);
        if (it == accounts_.end()) return internal::auth::ErrAdminNotFound;
        return it->second;
      };
      return internal::auth::PrincipalOf(row());
    };
  }

  // The phone and role baked into the token do not reach the handler; the principal comes from
  // accounts_.
  std::string Token(uint64_t id, int8_t role) {
    auto t = jwt_.Generate(id, "13800000000", role);
    EXPECT_TRUE(t.ok());
    return t.value();
  }

  // Runs Auth, optionally RequireRole(level), then a handler, like a route chain.
  Outcome Run(std::vector<std::pair<std::string, std::string>> headers,
              std::optional<int8_t> level = std::nullopt) {
    pkg::httpx::Request req;
    req.method = "GET";
    req.path = "/admin/api/x";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Outcome out;
    // Records the principal it was handed and writes 200 "ok", so handler_ran shows whether every
    // guard passed.
    PrincipalHandler handler = [&out](Context& ctx, const Principal& p) {
      out.handler_ran = true;
      out.principal = p;
      ctx.Write(200, "text/plain", "ok");
    };
    // With a level given, the handler is wrapped so the role check runs between Auth and it.
    if (level) handler = RequireRole(*level, std::move(handler));
    // The chain holds only the Auth step; its `next` carries the rest.
    Context ctx(std::move(req), {Auth(jwt_, Lookup(), std::move(handler))});
    ctx.Next();
    out.status = ctx.res().status;
    out.body = ctx.res().body;
    return out;
  }

  Outcome Bearer(const std::string& token, std::optional<int8_t> level = std::nullopt) {
    return Run({{"Authorization", "Bearer " + token}}, level);
  }
};

// The expected error body: the code is status*1000+1, e.g. 401 gives 401001.
std::string Envelope(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})";
}

TEST_F(GuardTest, HeaderAndTokenRefusals) {
  const std::string good = Token(2, 2);
  std::string tampered = good;
  // Flips one bit three characters past the first '.', inside the payload, so the signature no
  // longer matches.
  tampered[tampered.find('.') + 3] ^= 1;
  pkg::auth::JWT other("other-secret", std::chrono::hours(1));
  // Only the ends of the header are trimmed and the token is everything after the first space. So
  // "two spaces" and "trailing text" reach verification and fail there. "Bearer" with only blanks
  // after it is trimmed down to "Bearer" and has no space. The header lookup ignores name case, so
  // a lower-case first header is the one read.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* message;
  } cases[] = {
      {"absent", {}, "missing authorization header"},
      {"empty", {{"Authorization", ""}}, "missing authorization header"},
      {"blanks only", {{"Authorization", "  \t "}}, "missing authorization header"},
      {"lower-case scheme", {{"Authorization", "bearer " + good}}, "invalid authorization format"},
      {"scheme alone", {{"Authorization", "Bearer"}}, "invalid authorization format"},
      {"scheme and blanks", {{"Authorization", "Bearer   "}}, "invalid authorization format"},
      {"other scheme", {{"Authorization", "Basic " + good}}, "invalid authorization format"},
      {"no space", {{"Authorization", "Bearer:" + good}}, "invalid authorization format"},
      {"two spaces", {{"Authorization", "Bearer  " + good}}, "invalid token"},
      {"trailing text", {{"Authorization", "Bearer " + good + " more"}}, "invalid token"},
      {"tampered", {{"Authorization", "Bearer " + tampered}}, "invalid token"},
      {"other secret", {{"Authorization", "Bearer " + other.Generate(2, "p", 2).value()}},
       "invalid token"},
      {"expired",
       {{"Authorization", "Bearer " + pkg::auth::NewJWT(kSecret, 0).Generate(2, "p", 2).value()}},
       "token expired"},
      {"first header counts",
       {{"authorization", "Token x"}, {"Authorization", "Bearer " + good}},
       "invalid authorization format"},
  };
  // Every case must be refused with 401 before the handler runs.
  for (const auto& c : cases) {
    Outcome o = Run(c.headers);
    EXPECT_EQ(o.status, 401) << c.name;
    EXPECT_EQ(o.body, Envelope(401001, c.message)) << c.name;
    EXPECT_FALSE(o.handler_ran) << c.name;
  }
}

// The handler gets the stored account, read once, not the token's copy of it.
TEST_F(GuardTest, ValidTokenHandsOnTheStoredAccount) {
  // An empty stored password has to show as HasPassword false, which proves the principal comes
  // from the stored row.
  accounts_[3].Password = "";
  // A lower-case header name and blanks around the value are accepted. The token claims role 2,
  // but the handler must see the stored role 3.
  Outcome o = Run({{"authorization", "  Bearer " + Token(3, 2) + " \t"}});
  ASSERT_TRUE(o.handler_ran) << o.body;
  ASSERT_TRUE(o.principal);
  EXPECT_EQ(o.principal->ID, 3u);
  EXPECT_EQ(o.principal->Role, int8_t{3});
  EXPECT_EQ(o.principal->Phone, "13800000003");
  EXPECT_EQ(o.principal->Name, "admin3");
  EXPECT_FALSE(o.principal->HasPassword);
  EXPECT_EQ(lookups_, 1);
}

// A token must not outlive its account's rights.
TEST_F(GuardTest, DeletedDisabledAndReRoledAccounts) {
  const std::string op = Token(2, 2);
  // Account 2 is stored with role 2, so it passes level 2.
  ASSERT_TRUE(Bearer(op, 2).handler_ran);

  accounts_[2].Role = 3;  // demoted to viewer after sign-in
  // Demotion is seen at once without a new token: stored role 3 is above level 2.
  Outcome demoted = Bearer(op, 2);
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(demoted.body, Envelope(403001, "权限不足"));
  EXPECT_TRUE(Bearer(op, 3).handler_ran);

  accounts_[3].Role = 2;  // a viewer promoted to operator needs no new sign-in
  // The token says role 3, but the stored role 2 passes level 2.
  EXPECT_TRUE(Bearer(Token(3, 3), 2).handler_ran);

  accounts_[2].Status = 2;
  Outcome disabled = Bearer(op, 3);
  EXPECT_EQ(disabled.status, 401);
  // A disabled account gets 401 with the account service's own message, not the token messages.
  EXPECT_EQ(disabled.body, Envelope(401001, "管理员账号已禁用"));
  accounts_[2].Status = 0;  // only 2 disables
  EXPECT_TRUE(Bearer(op, 3).handler_ran);

  accounts_.erase(2);
  Outcome gone = Bearer(op);
  EXPECT_EQ(gone.status, 401);
  // A deleted account gets the same reply as a bad token.
  EXPECT_EQ(gone.body, Envelope(401001, "invalid token"));
  EXPECT_FALSE(gone.handler_ran);
}

TEST_F(GuardTest, AccountStoreFailureIsAServerError) {
  db_down_ = true;
  Outcome o = Bearer(Token(1, 1));
  EXPECT_EQ(o.status, 500);
  // A store failure is answered 500 with Refuse's failure text.
  EXPECT_EQ(o.body, Envelope(500001, "verify account failed"));
  EXPECT_FALSE(o.handler_ran);
}

// Roles 4 and 0 are added to the fixture. Every token claims role 1, so only the stored role
// decides: admitted exactly when stored role <= level, which lets role 0 pass level 1 and keeps
// role 4 out of every level.
TEST_F(GuardTest, RoleLevels) {
  accounts_[4] = MakeAdmin(4, "13800000004", 4);
  accounts_[5] = MakeAdmin(5, "13800000005", 0);
  struct Case {
    uint64_t id;
    int8_t level;
    bool admitted;
  } cases[] = {
      {1, 1, true},  {1, 2, true},  {1, 3, true},  {2, 1, false}, {2, 2, true},
      {2, 3, true},  {3, 1, false}, {3, 2, false}, {3, 3, true},  {4, 1, false},
      {4, 2, false}, {4, 3, false}, {5, 1, true},
  };
  for (const auto& c : cases) {
    Outcome o = Bearer(Token(c.id, 1), c.level);
    EXPECT_EQ(o.handler_ran, c.admitted) << c.id << " at level " << int(c.level);
    if (!c.admitted) {
      EXPECT_EQ(o.status, 403);
      EXPECT_EQ(o.body, Envelope(403001, "权限不足"));
    }
  }
}

// A role guard without the bearer guard, or a role of another type, no longer compiles: the
// role guard only takes a principal. What is left is the signed comparison.
TEST(RequireRoleTest, ComparesTheStoredCodeAsSigned) {
  struct Case {
    int8_t role;
    int status;
    const char* body;
  } cases[] = {
      {1, 200, "ok"},
      {-1, 200, "ok"},
      {2, 403, R"({"code":403001,"message":"权限不足"})"},
      {127, 403, R"({"code":403001,"message":"权限不足"})"},
  };
  for (const auto& c : cases) {
    Principal p;
    p.Role = c.role;
    auto guard = RequireRole(1, [](Context& x, const Principal&) { x.Write(200, "text/plain", "ok"); });
    // An empty chain is enough because the guard is called directly with the principal.
    Context ctx(pkg::httpx::Request{}, std::vector<pkg::httpx::HandlerFunc>{});
    guard(ctx, p);
    EXPECT_EQ(ctx.res().status, c.status) << int(c.role);
    EXPECT_EQ(ctx.res().body, c.body) << int(c.role);
    // Each refusal also aborts the chain, so later steps would not run.
    EXPECT_EQ(ctx.aborted(), c.status != 200) << int(c.role);
  }
}

}  // namespace
}  // namespace internal::api::middleware
