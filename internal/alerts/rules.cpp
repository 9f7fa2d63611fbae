// The spike rule, the back-off and the signature.
#include "internal/alerts/rules.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace internal::alerts {

bool IsSpike(int64_t last_hour, int64_t baseline_total, double baseline_hours, double multiple, int64_t min_count) {
  if (last_hour < min_count || last_hour <= 0) return false;
  if (baseline_hours <= 0) return true;
  // Compared as count x hours against multiple x total: no division, so an average of a third
  // does not round.
  return static_cast<double>(last_hour) * baseline_hours > multiple * static_cast<double>(baseline_total);
}

std::chrono::seconds Backoff(int64_t attempts, std::chrono::seconds base) {
  constexpr std::chrono::seconds kCap = std::chrono::hours(24);
  std::chrono::seconds wait = base;
  for (int64_t i = 1; i < attempts && wait < kCap; ++i) wait *= 2;
  return std::min(wait, kCap);
}

std::string Signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

}  // namespace internal::alerts
