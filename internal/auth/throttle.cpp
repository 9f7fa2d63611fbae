// Sign-in failure counters as Lua scripts, each one atomic step on Redis.
#include "internal/auth/throttle.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/database/redis_keys.h"
#include "pkg/httpx/clientip.h"
#include "pkg/logger/logger.h"

namespace internal::auth {

namespace lg = pkg::logger;

namespace {

// KEYS: phone, address; ARGV: window seconds. Counts both; a counter without an expiry (new, or
// left without one) gets the window. Returns both counts and both remaining lifetimes.
constexpr char kReserve[] =
    "local out = {} "
    "for i, k in ipairs(KEYS) do "
    "  local n = redis.call('INCR', k) "
    "  if redis.call('TTL', k) < 0 then redis.call('EXPIRE', k, ARGV[1]) end "
    "  out[i] = n "
    "  out[i + 2] = redis.call('TTL', k) "
    "end "
    "return out";

// Takes one back from a counter that still exists (one that expired meanwhile stays gone).
constexpr char kGiveBack[] =
    "if redis.call('EXISTS', KEYS[2]) == 1 then redis.call('DECR', KEYS[2]) end "
    "if ARGV[1] == 'clear' then redis.call('DEL', KEYS[1]) "
    "elseif redis.call('EXISTS', KEYS[1]) == 1 then redis.call('DECR', KEYS[1]) end "
    "return 0";

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

LoginThrottle::Ticket LoginThrottle::Reserve(std::string_view phone, std::string_view client_ip) {
  Ticket t;
  t.phone_key = database::LoginFailPhoneKey(Sha256Hex(phone));
  t.ip_key = database::LoginFailIPKey(pkg::httpx::LimitNetwork(client_ip));
  auto r = redis_.Do({"EVAL", kReserve, "2", t.phone_key, t.ip_key,
                      std::to_string(limits_.window_seconds)});
  if (!r.ok() || r->type != pkg::redis::Reply::Type::kArray || r->elements.size() != 4) {
    lg::Warn("登录限流计数失败，本次登录不限流",
             {lg::Err(r.ok() ? std::string_view("unexpected reply") : std::string_view(r.error().text()))});
    return t;
  }
  t.counted = true;
  const auto& e = r->elements;
  const bool phone_over = e[0].integer > limits_.per_phone;
  const bool ip_over = e[1].integer > limits_.per_ip;
  t.refused = phone_over || ip_over;
  if (t.refused) {
    t.retry_after_seconds = std::max(phone_over ? e[2].integer : 0, ip_over ? e[3].integer : 0);
    if (t.retry_after_seconds <= 0) t.retry_after_seconds = limits_.window_seconds;
  }
  return t;
}

void LoginThrottle::Run(const Ticket& t, const std::string& mode) {
  if (!t.counted) return;
  auto r = redis_.Do({"EVAL", kGiveBack, "2", t.phone_key, t.ip_key, mode});
  if (!r.ok()) lg::Warn("登录限流计数更新失败", {lg::Err(r.error())});
}

void LoginThrottle::Succeeded(const Ticket& t) { Run(t, "clear"); }

void LoginThrottle::Abandoned(const Ticket& t) { Run(t, "give back"); }

}  // namespace internal::auth
