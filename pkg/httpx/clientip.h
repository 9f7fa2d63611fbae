// The client address of a request: the peer, or a forwarded address when the peer is a trusted proxy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/httpx/context.h"

namespace pkg::httpx {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody

  // Entries are addresses or CIDR ranges, IPv4 or IPv6; an invalid entry is an error.
  static errors::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Contains(std::string_view ip) const;

  // X-Forwarded-For, then X-Real-IP, read from the last entry back, only when `peer` is trusted.
  std::string ClientIP(std::string_view peer, const Headers& headers) const;

 private:
  struct Net {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// "::ffff:1.2.3.4" → "1.2.3.4"; other texts unchanged.
std::string UnmapV4(std::string ip);

// The network a client address is counted under by a per-address limit: an IPv4 address itself
// (an IPv4-mapped IPv6 address as its IPv4 address), an IPv6 address its /64 ("2001:db8:1:2::/64"),
// since one subscriber is handed a whole /64 and could otherwise take a fresh budget per address.
// Written in one canonical form; a text that is no address comes back unchanged.
std::string LimitNetwork(std::string_view ip);

}  // namespace pkg::httpx
