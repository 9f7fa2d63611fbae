// The reply operations: exact bytes of replies as the console and game client receive them.
#include "pkg/response/response.h"

#include <gtest/gtest.h>

namespace pkg::response {
namespace {

// Each case builds a fresh context from an empty request, so no status, body or header carries
// over from an earlier write.
httpx::Context NewContext() { return httpx::Context(httpx::Request{}, {}); }

// The bodies are compared byte for byte, which also fixes the member order code, message, data and
// the compact form with no blanks between tokens.
TEST(Reply, SuccessAndErrors) {
  struct Case {
    const char* name;
    // Called on the fresh context; the generic lambda parameter binds to httpx::Context&.
    std::function<void(httpx::Context&)> write;
    int status;
    std::string body;
  };
  // The Success cases show the payload is written as given: an empty array or object stays, a null
  // is written as null, and only the no-argument form leaves out data. Each error helper answers
  // code status * 1000 + 1, so 400 gives 400001. BodyTooLarge uses MB or KB only for whole
  // multiples: 1536 KiB is not a whole MB, so it stays in KB, and 1000 is not a whole KB, so it
  // falls back to bytes.
  const Case cases[] = {
      {"payload", [](auto& c) { Success(c, Json{{"accepted", 3}}); }, 200,
       R"({"code":0,"message":"success","data":{"accepted":3}})"},
      {"empty list kept", [](auto& c) { Success(c, Json::array()); }, 200,
       R"({"code":0,"message":"success","data":[]})"},
      {"empty object kept", [](auto& c) { Success(c, Json::object()); }, 200,
       R"({"code":0,"message":"success","data":{}})"},
      {"absent list is null", [](auto& c) { Success(c, Json(nullptr)); }, 200,
       R"({"code":0,"message":"success","data":null})"},
      {"no payload", [](auto& c) { Success(c); }, 200, R"({"code":0,"message":"success"})"},
      {"bad request", [](auto& c) { BadRequest(c, "invalid json"); }, 400,
       R"({"code":400001,"message":"invalid json"})"},
      {"unauthorized", [](auto& c) { Unauthorized(c, "invalid app key"); }, 401,
       R"({"code":401001,"message":"invalid app key"})"},
      {"forbidden", [](auto& c) { Forbidden(c, "权限不足"); }, 403,
       "{\"code\":403001,\"message\":\"权限不足\"}"},
      {"not found", [](auto& c) { NotFound(c, "no screenshot"); }, 404,
       R"({"code":404001,"message":"no screenshot"})"},
      {"internal", [](auto& c) { InternalError(c, "store failed"); }, 500,
       R"({"code":500001,"message":"store failed"})"},
      {"any status", [](auto& c) { Error(c, 413, 413001, "body exceeds 256KB"); }, 413,
       R"({"code":413001,"message":"body exceeds 256KB"})"},
      {"body limit in MB", [](auto& c) { BodyTooLarge(c, 5 * 1024 * 1024); }, 413,
       R"({"code":413001,"message":"body exceeds 5MB"})"},
      {"body limit in KB", [](auto& c) { BodyTooLarge(c, 256 * 1024); }, 413,
       R"({"code":413001,"message":"body exceeds 256KB"})"},
      {"body limit of 1.5 MiB in KB", [](auto& c) { BodyTooLarge(c, 1536 * 1024); }, 413,
       R"({"code":413001,"message":"body exceeds 1536KB"})"},
      {"body limit in bytes", [](auto& c) { BodyTooLarge(c, 1000); }, 413,
       R"({"code":413001,"message":"body exceeds 1000 bytes"})"},
      {"message with <", [](auto& c) { BadRequest(c, "a<b"); }, 400,
       R"({"code":400001,"message":"a\u003cb"})"},
  };
  for (const auto& c : cases) {
    auto ctx = NewContext();
    c.write(ctx);
    EXPECT_EQ(ctx.res().status, c.status) << c.name;
    EXPECT_EQ(ctx.res().body, c.body) << c.name;
    // Every writer sets the same JSON content type, including the Error form used for 413.
    EXPECT_EQ(ctx.res().headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_FALSE(ctx.aborted()) << c.name << ": a reply does not stop the chain by itself";
  }
}

// The one error-to-reply mapping: status from the kind, the error's own text except for internal
// errors, whose text (a database's, say) is replaced by the handler's.
TEST(Reply, FailMapsKindToStatusAndHidesInternalTexts) {
  using errors::Error;
  using errors::Kind;
  // A kindless error: Fail treats it as internal, so its database text must not appear in the
  // reply.
  const Error db = Error::New("Error 1146: Table 'game.x' doesn't exist");
  // Reused below to show that Wrap without a kind keeps the wrapped error's kind (forbidden) while
  // answering its own text.
  const Error refused = Error::New(Kind::kForbidden, "权限不足");
  struct Case {
    Error err;
    int status;
    const char* message;
  } cases[] = {
      {Error::New(Kind::kInvalid, "无效的角色"), 400, "无效的角色"},
      {Error::New(Kind::kConflict, "该手机号已注册"), 400, "该手机号已注册"},
      {Error::New(Kind::kUnauthenticated, "invalid token"), 401, "invalid token"},
      {refused, 403, "权限不足"},
      {Error::Wrap("不能删除超级管理员", refused), 403, "不能删除超级管理员"},
      {Error::New(Kind::kNotFound, "管理员不存在"), 404, "管理员不存在"},
      {Error::New(Kind::kTooLarge, "body exceeds 5MB"), 413, "body exceeds 5MB"},
      {Error::New(Kind::kRateLimited, "rate limit exceeded"), 429, "rate limit exceeded"},
      {Error::New(Kind::kUnavailable, "ingest not configured"), 503, "ingest not configured"},
      {db, 500, "删除管理员失败"},
      {Error::Prefix("mysql: ", db), 500, "删除管理员失败"},
      {Error::Wrap(Kind::kNotFound, "管理员不存在", db), 404, "管理员不存在"},
  };
  for (const auto& c : cases) {
    auto ctx = NewContext();
    // The same internal text is passed in every case; it only surfaces in the two 500 cases, where
    // the kindless error, plain or prefixed, is answered with it instead of its own text.
    Fail(ctx, c.err, "删除管理员失败");
    EXPECT_EQ(ctx.res().status, c.status) << c.err.text();
    // The expected body is built from the status, as 404 gives 404001. The last case, a Wrap with
    // kNotFound around the database error, answers 404 with its own text, so the given kind
    // decides over the wrapped one.
    EXPECT_EQ(ctx.res().body, R"({"code":)" + std::to_string(c.status * 1000 + 1) +
                                  R"(,"message":")" + c.message + R"("})")
        << c.err.text();
  }
}

}  // namespace
}  // namespace pkg::response
