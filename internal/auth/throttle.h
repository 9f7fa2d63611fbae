// Sign-in throttling: failed sign-ins counted per phone and per client address in Redis, so that
// the limits hold across server instances and restarts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/redis/redis.h"

namespace internal::auth {

struct LoginLimits {
  int64_t per_phone = 5;
  int64_t per_ip = 20;
  int64_t window_seconds = 15 * 60;
};

// SHA-256 of `text` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);

class LoginThrottle {
 public:
  // One attempt's reservation. `counted` is false when Redis failed (the attempt goes through).
  struct Ticket {
    std::string phone_key;
    std::string ip_key;
    bool counted = false;
    bool refused = false;
    int64_t retry_after_seconds = 0;  // when refused: the rest of the longest exceeded window
  };

  // `redis` must outlive the throttle.
  LoginThrottle(pkg::redis::Client& redis, LoginLimits limits) : redis_(redis), limits_(limits) {}

  // Counts the attempt against its phone (the canonical form, CanonicalPhone) and its address's
  // network (pkg::httpx::LimitNetwork: an IPv6 client by its /64) before the password is compared,
  // in one atomic step, so that parallel attempts cannot pass a limit; refused once either count
  // is past its limit. A Redis failure lets the attempt through and logs one warning.
  Ticket Reserve(std::string_view phone, std::string_view client_ip);
  // A successful sign-in: the phone's count is cleared and the address's reservation given back.
  void Succeeded(const Ticket& ticket);
  // An attempt that failed for a reason of the server's (a database error): both given back.
  void Abandoned(const Ticket& ticket);

  const LoginLimits& limits() const { return limits_; }

 private:
  void Run(const Ticket& ticket, const std::string& mode);

  pkg::redis::Client& redis_;
  const LoginLimits limits_;
};

}  // namespace internal::auth
