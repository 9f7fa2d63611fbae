// Admin tokens: compact JWS with HMAC, built and checked by hand on OpenSSL.
#include "pkg/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/envelope/envelope.h"

namespace pkg::auth {

// Verify returns ErrTokenExpired only for a correctly signed token past its exp; every other
// rejection is ErrTokenInvalid.
const errors::Error ErrTokenExpired =
    errors::Error::New(errors::Kind::kUnauthenticated, "token expired");
const errors::Error ErrTokenInvalid =
    errors::Error::New(errors::Kind::kUnauthenticated, "invalid token");

namespace {

using json = nlohmann::ordered_json;

// The URL-safe base64 alphabet; the encoder writes no '=' padding, and the decoder rejects '='.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  // Reserves ceil(4n/3) characters, the exact unpadded length. For example, 5 bytes give (20 + 2)
  // / 3 = 7.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  // Each 3 bytes form a 24-bit number, which is split into four 6-bit alphabet indexes, high bits
  // first.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64Url[(n >> 18) & 63];
    out += kB64Url[(n >> 12) & 63];
    out += kB64Url[(n >> 6) & 63];
    out += kB64Url[n & 63];
  }
  size_t rest = in.size() - i;
  // One leftover byte yields 2 characters and two leftover bytes yield 3. No padding is appended,
  // as compact JWS expects.
  if (rest == 1) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64Url[(n >> 18) & 63];
    out += kB64Url[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64Url[(n >> 18) & 63];
    out += kB64Url[(n >> 12) & 63];
    out += kB64Url[(n >> 6) & 63];
  }
  return out;
}

namespace {

int B64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool Base64UrlDecode(std::string_view in, std::string* out) {
  // A length of 4k+1 cannot come from the encoder, since one trailing character holds only 6 bits.
  // The last fewer-than-8 leftover bits are dropped.
  if (in.size() % 4 == 1) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = B64UrlValue(c);
    if (v < 0) return false;
    // The accumulator may shift old bits off the top; only the low bits + 8 bits are ever read, so
    // the loss does not change the output.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(char((acc >> bits) & 0xFF));
    }
  }
  return true;
}

namespace {

// The header's alg chooses among the three HMAC digests. Anything else, including "none", yields
// nullptr and the token is rejected.
const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

bool Hmac(const EVP_MD* md, std::string_view key, std::string_view data, std::string* mac) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), buf.data(), &len) == nullptr) {
    return false;
  }
  // len is the digest size, for example 32 bytes for SHA-256.
  mac->assign(reinterpret_cast<const char*>(buf.data()), len);
  return true;
}

// An absent or null key succeeds and leaves *out unchanged; a non-string value rejects the whole
// token.
bool OptString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// NumericDate: any JSON number, fraction dropped.
bool OptDate(const json& obj, const char* key, std::optional<int64_t>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // nlohmann reports unsigned numbers as integers too, so they are excluded here. They are handled
  // below, where values above INT64_MAX are rejected.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    *out = int64_t(v);
    return true;
  }
  if (it->is_number_float()) {
    // Fractions are truncated toward zero, so 1700000000.9 becomes 1700000000. The ±9.2e18 bounds
    // stay inside int64 range, so the cast below is defined.
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return false;
    *out = int64_t(d);
    return true;
  }
  return false;
}

bool ParseClaims(const json& obj, Claims* c) {
  if (!obj.is_object()) return false;
  if (auto it = obj.find("aid"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return false;  // negative, fraction or text
    c->AdminID = it->get<uint64_t>();
  }
  if (!OptString(obj, "phn", &c->Phone)) return false;
  // "rol" must be an integer in [-128, 127]. For example, 200 is rejected and -1 is accepted.
  if (auto it = obj.find("rol"); it != obj.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > 127) return false;
      c->Role = int8_t(it->get<uint64_t>());
    } else {
      int64_t v = it->get<int64_t>();
      if (v < -128 || v > 127) return false;
      c->Role = int8_t(v);
    }
  }
  if (!OptString(obj, "iss", &c->Issuer) || !OptString(obj, "sub", &c->Subject) ||
      !OptString(obj, "jti", &c->ID)) {
    return false;
  }
  // "aud" may be a single string or an array of strings; any non-string element rejects the token.
  if (auto it = obj.find("aud"); it != obj.end() && !it->is_null()) {
    if (it->is_string()) {
      c->Audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return false;
        c->Audience.push_back(a.get<std::string>());
      }
    } else {
      return false;
    }
  }
  return OptDate(obj, "exp", &c->ExpiresAt) && OptDate(obj, "nbf", &c->NotBefore) &&
         OptDate(obj, "iat", &c->IssuedAt);
}

}  // namespace

// 32 bytes from OpenSSL's RAND_bytes, which returns 1 on success. The result is raw binary,
// possibly with NUL bytes, and used directly as the HMAC key.
errors::Result<std::string> NewRandomSecret() {
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), int(secret.size())) != 1) {
    return errors::Error::New("auth: random source unavailable");
  }
  return secret;
}

errors::Result<std::string> NewUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    return errors::Error::New("auth: random source unavailable");
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to the RFC 4122 variant.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

JWT NewJWT(std::string secret, int64_t expire_hours) {
  return JWT(std::move(secret), std::chrono::hours(expire_hours));
}

errors::Result<std::string> JWT::Generate(uint64_t admin_id, const std::string& phone,
                                          int8_t role) const {
  return Generate(admin_id, phone, role, timex::Instant(std::chrono::system_clock::now()));
}

errors::Result<std::string> JWT::Generate(uint64_t admin_id, const std::string& phone, int8_t role,
                                          timex::Instant now) const {
  // A fresh random jti per token, so two tokens for the same admin in the same second still
  // differ.
  auto jti = NewUUIDv4();
  if (!jti.ok()) return jti.error();
  json payload = json::object();
  payload["aid"] = admin_id;
  payload["phn"] = phone;
  payload["rol"] = int(role);
  payload["exp"] = timex::UnixSeconds(now + duration_);
  payload["iat"] = timex::UnixSeconds(now);
  payload["jti"] = jti.value();
  // The header is fixed to HS256. The signed input is the base64url header and base64url payload
  // joined by '.', and the MAC is appended after a second '.'.
  std::string signing = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        Base64UrlEncode(envelope::Encode(payload));
  std::string mac;
  if (!Hmac(EVP_sha256(), secret_, signing, &mac)) {
    return errors::Error::New("auth: signing failed");
  }
  return signing + "." + Base64UrlEncode(mac);
}

std::string JWT::Tag(std::string_view purpose, std::string_view data) const {
  // The NUL separator keeps the purpose and data apart, so "ab"+"c" and "a"+"bc" tag differently.
  // An empty string is returned when the MAC fails.
  std::string input(purpose);
  input.push_back('\0');
  input.append(data);
  std::string mac;
  if (!Hmac(EVP_sha256(), secret_, input, &mac)) return {};
  return Base64UrlEncode(mac);
}

errors::Result<Claims> JWT::Verify(std::string_view token) const {
  return Verify(token, timex::Instant(std::chrono::system_clock::now()));
}

errors::Result<Claims> JWT::Verify(std::string_view token, timex::Instant now) const {
  // Exactly two dots are required: fewer, or a third one, makes the token invalid.
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return ErrTokenInvalid;
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return ErrTokenInvalid;
  }
  std::string header_text, payload_text, signature;
  if (!Base64UrlDecode(token.substr(0, d1), &header_text) ||
      !Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1), &payload_text) ||
      !Base64UrlDecode(token.substr(d2 + 1), &signature)) {
    return ErrTokenInvalid;
  }
  // Parsed without exceptions; malformed JSON comes back as a discarded value and is rejected.
  json header = json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return ErrTokenInvalid;
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return ErrTokenInvalid;
  json payload = json::parse(payload_text, nullptr, false);
  if (payload.is_discarded()) return ErrTokenInvalid;
  Claims claims;
  // Claims are parsed before the signature check, but they are returned only after the signature
  // matches.
  if (!ParseClaims(payload, &claims)) return ErrTokenInvalid;

  const EVP_MD* md = HmacDigest(alg->get<std::string>());
  if (md == nullptr) return ErrTokenInvalid;
  std::string expected;
  // The MAC covers the token text up to the second dot exactly as received, not a re-encoding of
  // the parsed parts.
  if (!Hmac(md, secret_, token.substr(0, d2), &expected)) return ErrTokenInvalid;
  // Lengths are compared first because CRYPTO_memcmp needs equal sizes; the comparison itself
  // takes constant time.
  if (expected.size() != signature.size() ||
      CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
    return ErrTokenInvalid;
  }

  // Times only after the signature: a forged token never learns it is "expired".
  // Whole seconds compare exactly against integral claims and cannot overflow.
  int64_t now_s = timex::UnixSeconds(now);
  // exp is exclusive and nbf inclusive. With exp 1000, now 1000 is already expired; with nbf 1000,
  // now 999 is invalid.
  if (claims.ExpiresAt && now_s >= *claims.ExpiresAt) return ErrTokenExpired;
  if (claims.NotBefore && now_s < *claims.NotBefore) {
    return ErrTokenInvalid;
  }
  return claims;
}

}  // namespace pkg::auth
