// Admin tokens: HS256 JSON Web Tokens carrying the admin's id, phone and role.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timex/timex.h"

namespace pkg::auth {

// The only two errors Verify returns.
extern const errors::Error ErrTokenExpired;  // "token expired": valid signature, past exp
extern const errors::Error ErrTokenInvalid;  // "invalid token": everything else

struct Claims {
  uint64_t AdminID = 0;  // aid
  std::string Phone;     // phn
  int8_t Role = 0;       // rol

  // Registered claims; absent ones stay empty and are left out of the JSON.
  std::string Issuer;                 // iss
  std::string Subject;                // sub
  std::vector<std::string> Audience;  // aud
  std::optional<int64_t> ExpiresAt;   // exp, Unix seconds
  std::optional<int64_t> NotBefore;   // nbf
  std::optional<int64_t> IssuedAt;    // iat
  std::string ID;                     // jti

  std::optional<int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<int64_t> GetIssuedAt() const { return IssuedAt; }
  std::optional<int64_t> GetNotBefore() const { return NotBefore; }
  const std::string& GetIssuer() const { return Issuer; }
  const std::string& GetSubject() const { return Subject; }
  const std::vector<std::string>& GetAudience() const { return Audience; }
};

// Issuer and verifier; immutable after construction, so shared freely between threads.
class JWT {
 public:
  JWT(std::string secret, std::chrono::seconds duration)
      : secret_(std::move(secret)), duration_(duration) {}

  errors::Result<std::string> Generate(uint64_t admin_id, const std::string& phone,
                                       int8_t role) const;
  errors::Result<Claims> Verify(std::string_view token) const;
  std::chrono::seconds GetDuration() const { return duration_; }

  // A tag for a value the server hands out and must recognise when it comes back (a list
  // cursor): HMAC-SHA256 of `purpose`, a NUL and `data` under the token secret, as base64url;
  // empty only when OpenSSL fails. Instances sharing the secret agree; a tag made for one purpose
  // never passes for another.
  std::string Tag(std::string_view purpose, std::string_view data) const;

  // The same with an explicit clock, for callers (and tests) that fix the time.
  errors::Result<std::string> Generate(uint64_t admin_id, const std::string& phone, int8_t role,
                                       timex::Instant now) const;
  errors::Result<Claims> Verify(std::string_view token, timex::Instant now) const;

 private:
  std::string secret_;
  std::chrono::seconds duration_;
};

JWT NewJWT(std::string secret, int64_t expire_hours);

// Unpadded base64url. Decoding refuses padding and any other alphabet.
std::string Base64UrlEncode(std::string_view in);
bool Base64UrlDecode(std::string_view in, std::string* out);

// 32 bytes from the system's cryptographic random source: a signing secret for this process only.
errors::Result<std::string> NewRandomSecret();

// A version 4 UUID from the system's cryptographic random source, canonical lower-case form.
errors::Result<std::string> NewUUIDv4();

}  // namespace pkg::auth
