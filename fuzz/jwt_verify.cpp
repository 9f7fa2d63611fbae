// Fuzzes token verification under a fixed secret and clock; only the two documented errors.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pkg::auth::JWT jwt("fuzz-secret", std::chrono::hours(24));
  // 2026-01-01T00:00:00Z: the seed tokens are valid then.
  static const pkg::timex::Instant now{std::chrono::seconds(1767225600)};
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto claims = jwt.Verify(token, now);
  if (!claims.ok()) {
    FUZZ_CHECK(claims.error().Is(pkg::auth::ErrTokenInvalid) ||
               claims.error().Is(pkg::auth::ErrTokenExpired));
  }
  return 0;
}
