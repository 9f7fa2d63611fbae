// Token layout, acceptance rules and the time boundary of admin tokens.
#include "pkg/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

namespace pkg::auth {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::seconds;

constexpr char kSecret[] = "test-secret-0123456789";

// Adds milliseconds to a whole second, so tests can show that fractions of a second are dropped
// from iat and exp.
timex::Instant At(int64_t unix_seconds, int64_t extra_ms = 0) {
  return timex::Instant(seconds(unix_seconds) + std::chrono::milliseconds(extra_ms));
}

// Test-side base64url built on OpenSSL's plain base64, independent of the code under test.
std::string B64Url(std::string_view in) {
  // Four output characters per 3-byte group, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes; for example 5 bytes need 4 × 2 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  // The returned count excludes the NUL, so the resize drops it.
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string UnB64Url(std::string s) {
  // Restores the standard alphabet and pads to a multiple of 4, since EVP_DecodeBlock wants whole
  // blocks.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  // EVP_DecodeBlock counts 3 bytes per block even where padding stands, so each '=' is subtracted;
  // for example "YWI=" decodes to 3, and 3 - 1 = 2 bytes.
  out.resize(n - std::count(s.begin(), s.end(), '='));
  return out;
}

// One-shot HMAC; len comes back as 32, 48 or 64 for SHA-256, SHA-384 or SHA-512.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), buf, &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// A token with any header and payload text, signed with `md` (or with `sig` verbatim).
std::string Sign(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                 std::string_view key = kSecret) {
  // The MAC covers the base64url header and payload joined by a dot, as the text sits in the
  // token.
  std::string signing = B64Url(header) + "." + B64Url(payload);
  return signing + "." + B64Url(Mac(md, key, signing));
}

// Keeps empty pieces: "" gives one empty part, and a trailing dot gives an empty last part.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0, dot;
  while ((dot = token.find('.', start)) != std::string::npos) {
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(token.substr(start));
  return parts;
}

TEST(JWTTest, IssuedTokenHasExactHeaderPayloadAndSignature) {
  JWT jwt = NewJWT(kSecret, 2);
  // The 900 ms are dropped, so iat = 1700000000 and exp = iat + 2 × 3600 = 1700007200.
  auto token = jwt.Generate(42, "13800000000", 1, At(1'700'000'000, 900));
  ASSERT_TRUE(token.ok());
  auto parts = Split(token.value());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(UnB64Url(parts[0]), R"({"alg":"HS256","typ":"JWT"})");

  std::string payload = UnB64Url(parts[1]);
  std::smatch m;
  // Fields must appear in exactly this order; the jti pattern requires version nibble 4 and a
  // variant of 8, 9, a or b.
  ASSERT_TRUE(std::regex_match(
      payload, m,
      std::regex(R"(\{"aid":42,"phn":"13800000000","rol":1,"exp":1700007200,"iat":1700000000,)"
                 R"re("jti":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"\})re")))
      << payload;

  // The signature is HS256 over the first two segments exactly as they appear in the token.
  EXPECT_EQ(UnB64Url(parts[2]), Mac(EVP_sha256(), kSecret, parts[0] + "." + parts[1]));
  EXPECT_EQ(parts[2].find('='), std::string::npos);
}

TEST(JWTTest, ZeroValuesAreStillWrittenAndHtmlCharactersEscaped) {
  JWT jwt = NewJWT(kSecret, 1);
  auto token = jwt.Generate(0, "<a&b>", 0, At(1'700'000'000));
  ASSERT_TRUE(token.ok());
  std::string payload = UnB64Url(Split(token.value())[1]);
  EXPECT_EQ(payload.rfind(R"({"aid":0,"phn":"\u003ca\u0026b\u003e","rol":0,)", 0), 0u) << payload;
  auto claims = jwt.Verify(token.value(), At(1'700'000'000));
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Phone, "<a&b>");
}

TEST(JWTTest, RoundTripCarriesClaims) {
  JWT jwt = NewJWT(kSecret, 24);
  // Extremes: the largest uint64 and the smallest int8 must survive the JSON round trip.
  auto token = jwt.Generate(18446744073709551615ull, "13900000000", -128, At(1'700'000'000));
  ASSERT_TRUE(token.ok());
  auto claims = jwt.Verify(token.value(), At(1'700'000'100));
  ASSERT_TRUE(claims.ok()) << claims.error().text();
  EXPECT_EQ(claims->AdminID, 18446744073709551615ull);
  EXPECT_EQ(claims->Phone, "13900000000");
  EXPECT_EQ(claims->Role, -128);
  EXPECT_EQ(claims->GetIssuedAt(), 1'700'000'000);
  EXPECT_EQ(claims->GetExpirationTime(), 1'700'000'000 + 24 * 3600);
  // 32 hex digits plus 4 hyphens.
  EXPECT_EQ(claims->ID.size(), 36u);
  EXPECT_EQ(jwt.GetDuration(), std::chrono::hours(24));
}

TEST(JWTTest, SameSecondTokensDifferOnlyInJti) {
  JWT jwt = NewJWT(kSecret, 1);
  auto a = jwt.Generate(7, "1", 2, At(1'700'000'000, 100));
  // Both fall in the same second, so iat and exp match, and only the random jti tells the tokens
  // apart.
  auto b = jwt.Generate(7, "1", 2, At(1'700'000'000, 800));
  ASSERT_TRUE(a.ok() && b.ok());
  json pa = json::parse(UnB64Url(Split(a.value())[1]));
  json pb = json::parse(UnB64Url(Split(b.value())[1]));
  EXPECT_NE(pa["jti"], pb["jti"]);
  pa.erase("jti");
  pb.erase("jti");
  EXPECT_EQ(pa, pb);
}

TEST(JWTTest, ExpiryBoundaryIsTheExpSecondItself) {
  JWT jwt = NewJWT(kSecret, 1);
  const int64_t iat = 1'700'000'000, exp = iat + 3600;
  // Issued at .999 of the second, yet exp is 1700000000 + 3600; the token stays valid through exp
  // - 1 plus 999 ms and is expired from the exp second on.
  auto token = jwt.Generate(1, "p", 3, At(iat, 999));
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(jwt.Verify(token.value(), At(exp - 1)).ok());
  EXPECT_TRUE(jwt.Verify(token.value(), At(exp - 1, 999)).ok());
  EXPECT_TRUE(jwt.Verify(token.value(), At(exp)).error().Is(ErrTokenExpired));
  EXPECT_TRUE(jwt.Verify(token.value(), At(exp + 86400)).error().Is(ErrTokenExpired));
  EXPECT_EQ(jwt.Verify(token.value(), At(exp)).error().text(), "token expired");
}

TEST(JWTTest, ZeroOrNegativeLifetimeIsExpiredAtOnce) {
  for (int64_t hours : {0, -3}) {
    // With 0 hours exp equals iat, which already counts as expired; with -3 hours exp is iat -
    // 10800.
    JWT jwt = NewJWT(kSecret, hours);
    auto token = jwt.Generate(1, "p", 1);
    ASSERT_TRUE(token.ok());
    json p = json::parse(UnB64Url(Split(token.value())[1]));
    EXPECT_EQ(p["exp"].get<int64_t>(), p["iat"].get<int64_t>() + hours * 3600);
    EXPECT_TRUE(jwt.Verify(token.value()).error().Is(ErrTokenExpired)) << hours;
  }
}

TEST(JWTTest, TamperedExpiredTokenIsInvalidNotExpired) {
  JWT jwt = NewJWT(kSecret, 1);
  auto token = jwt.Generate(5, "13800000000", 2, At(1'000'000'000));
  ASSERT_TRUE(token.ok());
  auto parts = Split(token.value());
  std::string payload = UnB64Url(parts[1]);
  // Swaps seven bytes for seven, so only the signature check can notice the change.
  payload.replace(payload.find("\"rol\":2"), 7, "\"rol\":1");
  std::string forged = parts[0] + "." + B64Url(payload) + "." + parts[2];
  const auto later = At(2'000'000'000);
  // Unaltered, the token reports expiry; once forged it reports invalid, so the signature is
  // checked before exp.
  EXPECT_TRUE(jwt.Verify(token.value(), later).error().Is(ErrTokenExpired));
  auto r = jwt.Verify(forged, later);
  EXPECT_TRUE(r.error().Is(ErrTokenInvalid));
  EXPECT_EQ(r.error().text(), "invalid token");
  // The same token under another secret: also invalid, never expired.
  EXPECT_TRUE(NewJWT("other", 1).Verify(token.value(), later).error().Is(ErrTokenInvalid));
}

TEST(JWTTest, WholeHmacFamilyAcceptedUnderTheSameSecret) {
  JWT jwt = NewJWT(kSecret, 1);
  const std::string payload = R"({"aid":9,"phn":"x","rol":2,"exp":2000000000})";
  for (auto [alg, md] : {std::pair{"HS256", EVP_sha256()}, std::pair{"HS384", EVP_sha384()},
                         std::pair{"HS512", EVP_sha512()}}) {
    std::string header = std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})";
    auto r = jwt.Verify(Sign(header, payload, md), At(1'900'000'000));
    ASSERT_TRUE(r.ok()) << alg;
    EXPECT_EQ(r->AdminID, 9u);
    // The header's algorithm decides: a SHA-256 MAC under an HS384/HS512 header fails.
    if (md != EVP_sha256()) {
      std::string signing = B64Url(header) + "." + B64Url(payload);
      std::string wrong = signing + "." + B64Url(Mac(EVP_sha256(), kSecret, signing));
      EXPECT_TRUE(jwt.Verify(wrong, At(1'900'000'000)).error().Is(ErrTokenInvalid)) << alg;
    }
  }
}

TEST(JWTTest, NonHmacAlgorithmsRefused) {
  JWT jwt = NewJWT(kSecret, 1);
  const std::string payload = R"({"aid":1,"phn":"x","rol":1})";
  // "hs256" and "" show that the alg value is matched exactly, case included.
  for (const char* alg : {"none", "RS256", "ES256", "PS256", "EdDSA", "hs256", ""}) {
    std::string header = std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})";
    // Signed with the HMAC secret anyway: the header alone must decide.
    EXPECT_TRUE(jwt.Verify(Sign(header, payload)).error().Is(ErrTokenInvalid)) << alg;
    // The same header with an empty third segment.
    EXPECT_TRUE(jwt.Verify(B64Url(header) + "." + B64Url(payload) + ".").error().Is(ErrTokenInvalid))
        << alg;
  }
}

TEST(JWTTest, MalformedTokensAreInvalid) {
  JWT jwt = NewJWT(kSecret, 1);
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  // No exp, so this base token does not depend on the clock.
  const std::string good = Sign(hs, R"({"aid":1,"phn":"x","rol":1})");
  ASSERT_TRUE(jwt.Verify(good).ok());
  auto parts = Split(good);
  // Each case breaks one rule: the three-segment structure, unpadded base64url, JSON object shape,
  // claim types, aid as an unsigned 64-bit integer, rol within -128..127, or an nbf later than the
  // real clock.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"two parts", parts[0] + "." + parts[1]},
      {"four parts", good + "." + parts[2]},
      {"padded signature", good + "="},
      {"std base64 alphabet", parts[0] + "." + parts[1] + "." + parts[2] + "+/"},
      {"space inside", " " + good},
      {"header not object", Sign(R"(["HS256"])", R"({"aid":1})")},
      {"header not json", Sign("alg=HS256", R"({"aid":1})")},
      {"alg not text", Sign(R"({"alg":256})", R"({"aid":1})")},
      {"no alg", Sign(R"({"typ":"JWT"})", R"({"aid":1})")},
      {"payload not object", Sign(hs, "[1]")},
      {"payload not json", Sign(hs, "{aid:1}")},
      {"aid negative", Sign(hs, R"({"aid":-1})")},
      {"aid fraction", Sign(hs, R"({"aid":1.5})")},
      {"aid text", Sign(hs, R"({"aid":"1"})")},
      {"aid above 64 bits", Sign(hs, R"({"aid":18446744073709551616})")},
      {"rol 128", Sign(hs, R"({"aid":1,"rol":128})")},
      {"rol -129", Sign(hs, R"({"aid":1,"rol":-129})")},
      {"phn number", Sign(hs, R"({"aid":1,"phn":5})")},
      {"exp text", Sign(hs, R"({"aid":1,"exp":"soon"})")},
      {"aud number", Sign(hs, R"({"aid":1,"aud":5})")},
      {"nbf in the future", Sign(hs, R"({"aid":1,"nbf":4000000000})")},
  };
  // Every case must be invalid and never expired.
  for (const auto& c : cases) {
    auto r = jwt.Verify(c.token);
    EXPECT_TRUE(r.error().Is(ErrTokenInvalid)) << c.name;
  }
}

TEST(JWTTest, OptionalClaimsAndExpiryOverNotBefore) {
  JWT jwt = NewJWT(kSecret, 1);
  const std::string hs = R"({"alg":"HS256"})";
  // No exp: never expires; registered claims of the usual shapes are read, not tested.
  auto r = jwt.Verify(
      Sign(hs, R"({"aid":3,"rol":127,"iss":"i","sub":"s","aud":["a","b"],"nbf":1.9,"x":{}})"),
      At(4'000'000'000));
  // No exp means no expiry even at 4000000000; the unknown claim "x" is ignored.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Role, 127);
  EXPECT_EQ(r->GetAudience(), (std::vector<std::string>{"a", "b"}));
  // The fractional nbf 1.9 is read as 1.
  EXPECT_EQ(r->GetNotBefore(), 1);
  EXPECT_EQ(r->GetIssuer(), "i");
  // Both expired and not yet valid: expiry wins.
  auto both = jwt.Verify(Sign(hs, R"({"aid":1,"exp":100,"nbf":300})"), At(200));
  // At 200 the token is both past exp 100 and before nbf 300, and expiry is the error reported.
  EXPECT_TRUE(both.error().Is(ErrTokenExpired));
  // The nbf second itself is already accepted.
  EXPECT_TRUE(jwt.Verify(Sign(hs, R"({"aid":1,"nbf":300})"), At(300)).ok());
}

TEST(JWTTest, UuidIsVersion4AndRandom) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(id.value(), v4)) << id.value();
    seen.insert(id.value());
  }
  // 200 distinct values; a single repeat would shrink the set.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace pkg::auth
