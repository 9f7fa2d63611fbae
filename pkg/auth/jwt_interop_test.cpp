// Our tokens against an independent JWT implementation (Debian's python3-jwt), both ways.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/auth/jwt.h"

namespace pkg::auth {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
// The secret mixes in non-ASCII bytes, so the Python side has to recover it byte for byte and not
// as decoded text.
constexpr char kSecret[] = "interop-secret-\xe5\xaf\x86\xe9\x92\xa5";  // non-ASCII bytes too

// Runs python with a script and arguments (each single-quoted), returning stdout; rc in *rc.
std::string RunPython(const std::string& script, const std::vector<std::string>& args, int* rc) {
  // Wraps an argument in single quotes and turns each embedded quote into '\'' (close, escaped
  // quote, reopen), so the shell passes scripts with newlines and quotes through unchanged; for
  // example it's becomes 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = std::string(kPython) + " -c " + quote(script);
  for (const auto& a : args) cmd += " " + quote(a);
  // Stderr is merged into stdout, so a Python traceback both reaches the assertion messages and
  // can be searched for, as the wrong-secret check does.
  cmd += " 2>&1";
  // popen runs the command through the shell, which is why every piece is quoted above.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *rc = -1;
    return "";
  }
  std::string out;
  // Reads stdout in 4096-byte chunks until EOF; pclose then yields the wait status, nonzero when
  // the script raised.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *rc = pclose(p);
  return out;
}

TEST(JWTInteropTest, PyJwtVerifiesOurToken) {
  JWT jwt = NewJWT(kSecret, 2);
  auto token = jwt.Generate(77, "13700000000", 3);
  ASSERT_TRUE(token.ok());
  int rc = 0;
  // Python decodes argv with the surrogateescape handler, so encoding it back the same way returns
  // the secret's exact bytes as the HMAC key.
  std::string out = RunPython(
      "import sys, json, jwt\n"
      "h = jwt.get_unverified_header(sys.argv[1])\n"
      "c = jwt.decode(sys.argv[1], sys.argv[2].encode('utf-8', 'surrogateescape'),"
      " algorithms=['HS256'])\n"
      "print(json.dumps({'header': h, 'claims': c}))\n",
      {token.value(), kSecret}, &rc);
  ASSERT_EQ(rc, 0) << out;
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["header"], nlohmann::json::parse(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(j["claims"]["aid"], 77);
  EXPECT_EQ(j["claims"]["phn"], "13700000000");
  EXPECT_EQ(j["claims"]["rol"], 3);
  // NewJWT(kSecret, 2) gives a lifetime of 2 × 3600 = 7200 seconds between iat and exp.
  EXPECT_EQ(j["claims"]["exp"].get<int64_t>() - j["claims"]["iat"].get<int64_t>(), 7200);

  // And it refuses ours under a different secret, so the check above means something.
  out = RunPython("import sys, jwt\njwt.decode(sys.argv[1], 'wrong', algorithms=['HS256'])\n",
                  {token.value()}, &rc);
  // An uncaught exception makes the interpreter exit nonzero.
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("InvalidSignatureError"), std::string::npos) << out;
}

TEST(JWTInteropTest, WeVerifyPyJwtTokens) {
  JWT jwt = NewJWT(kSecret, 1);
  // PyJWT signs with each HMAC variant in turn, and Verify must accept all three under the one
  // secret.
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    int rc = 0;
    std::string token = RunPython(
        "import sys, time, jwt\n"
        "now = int(time.time())\n"
        "print(jwt.encode({'aid': 12, 'phn': '\\u7535\\u8bdd', 'rol': 2, 'exp': now + 600,"
        " 'iat': now, 'jti': 'x'}, sys.argv[2].encode('utf-8', 'surrogateescape'),"
        " algorithm=sys.argv[1]), end='')\n",
        {alg, kSecret}, &rc);
    ASSERT_EQ(rc, 0) << token;
    auto claims = jwt.Verify(token);
    ASSERT_TRUE(claims.ok()) << alg << ": " << claims.error().text();
    EXPECT_EQ(claims->AdminID, 12u);
    EXPECT_EQ(claims->Phone, "\xe7\x94\xb5\xe8\xaf\x9d");
    EXPECT_EQ(claims->Role, 2);
  }
  // A PyJWT token that expired a minute ago, and one signed with "none".
  int rc = 0;
  std::string expired = RunPython(
      "import sys, time, jwt\n"
      "print(jwt.encode({'aid': 1, 'exp': int(time.time()) - 60},"
      " sys.argv[1].encode('utf-8', 'surrogateescape'), algorithm='HS256'), end='')\n",
      {kSecret}, &rc);
  ASSERT_EQ(rc, 0) << expired;
  // Verify without an explicit time uses the real clock, which is already 60 seconds past exp.
  EXPECT_TRUE(jwt.Verify(expired).error().Is(ErrTokenExpired));
  std::string unsigned_token = RunPython(
      "import jwt\nprint(jwt.encode({'aid': 1, 'rol': 1}, None, algorithm='none'), end='')\n", {},
      &rc);
  ASSERT_EQ(rc, 0) << unsigned_token;
  // An alg "none" token carries an empty signature, and Verify refuses it as invalid.
  EXPECT_TRUE(jwt.Verify(unsigned_token).error().Is(ErrTokenInvalid));
}

}  // namespace
}  // namespace pkg::auth
