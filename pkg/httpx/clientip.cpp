// Trusted-proxy ranges and the forwarded-address walk.
#include "pkg/httpx/clientip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "pkg/text/text.h"

namespace pkg::httpx {
namespace {

// A parsed address. IPv4 uses the first four bytes and IPv6 all sixteen, and an IPv4-mapped IPv6
// address is stored as IPv4.
struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

bool ParseAddr(std::string_view text, Addr* out) {
  // Longer text cannot be an address. The limit also leaves room in buf for the terminating NUL
  // that inet_pton needs.
  if (text.empty() || text.size() > 63) return false;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (inet_pton(AF_INET, buf, out->bytes.data()) == 1) {
    out->v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, buf, out->bytes.data()) == 1) {
    out->v6 = true;
    // An IPv4-mapped address is the IPv4 address.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // When the first twelve bytes match, the last four are moved to the front, so a mapped address
    // and its IPv4 form compare equal in Contains.
    if (std::memcmp(out->bytes.data(), kMapped, 12) == 0) {
      std::memmove(out->bytes.data(), out->bytes.data() + 12, 4);
      out->v6 = false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string UnmapV4(std::string ip) {
  if (ip.rfind("::ffff:", 0) == 0 && ip.find('.') != std::string::npos) return ip.substr(7);
  return ip;
}

std::string LimitNetwork(std::string_view ip) {
  Addr a;
  if (!ParseAddr(ip, &a)) return std::string(ip);
  char buf[INET6_ADDRSTRLEN];
  if (!a.v6) {
    if (inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf) == nullptr) return std::string(ip);
    return buf;
  }
  // Keeps the top 64 bits, so "2001:db8::1" becomes "2001:db8::/64". Text that does not parse is
  // returned unchanged.
  std::fill(a.bytes.begin() + 8, a.bytes.end(), uint8_t{0});
  if (inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf) == nullptr) return std::string(ip);
  return std::string(buf) + "/64";
}

errors::Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies tp;
  for (const std::string& raw : entries) {
    std::string_view entry = text::Trim(raw);
    size_t slash = entry.find('/');
    Addr a;
    if (!ParseAddr(entry.substr(0, slash), &a)) {
      return errors::Error::New("invalid trusted proxy \"" + raw + "\"");
    }
    int max = a.v6 ? 128 : 32;
    int prefix = max;
    if (slash != std::string_view::npos) {
      std::string_view p = entry.substr(slash + 1);
      // The prefix must be digits only, at most three of them, so stoi cannot throw or overflow.
      // An empty prefix after the slash is an error.
      if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos) {
        return errors::Error::New("invalid trusted proxy \"" + raw + "\"");
      }
      prefix = std::stoi(std::string(p));
      // "::ffff:10.0.0.0/104" is the IPv4 range 10.0.0.0/8.
      if (!a.v6 && entry.find(':') != std::string_view::npos) prefix -= 96;
      if (prefix < 0 || prefix > max) {
        return errors::Error::New("invalid trusted proxy \"" + raw + "\"");
      }
    }
    tp.nets_.push_back(Net{a.v6, a.bytes, prefix});
  }
  return tp;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  Addr a;
  // With no ranges configured nothing is trusted, so ClientIP returns the peer itself.
  if (nets_.empty() || !ParseAddr(ip, &a)) return false;
  for (const Net& n : nets_) {
    if (n.v6 != a.v6) continue;
    // Whole bytes are compared first, then the remaining bits under a mask. For example, prefix 20
    // gives full 2, rest 4 and mask 0xf0 on the third byte.
    int full = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(n.addr.data(), a.bytes.data(), full) != 0) continue;
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((n.addr[full] & mask) != (a.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string TrustedProxies::ClientIP(std::string_view peer, const Headers& headers) const {
  if (!Contains(peer)) return std::string(peer);
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::optional<std::string_view> value = headers.Get(name);
    if (!value) continue;
    std::vector<std::string_view> items;
    std::string_view rest = *value;
    while (true) {
      size_t comma = rest.find(',');
      items.push_back(text::Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    bool valid = true;
    // One item that does not parse rejects the whole header, and the next header name is tried
    // instead.
    for (const auto& it : items) {
      Addr a;
      if (!ParseAddr(it, &a)) valid = false;
    }
    if (!valid) continue;
    // Walks from the nearest hop outward and returns the first address outside the trusted ranges.
    // When every hop is trusted, the leftmost item is returned.
    for (size_t i = items.size(); i-- > 0;) {
      if (i == 0 || !Contains(items[i])) return std::string(items[i]);
    }
  }
  return std::string(peer);
}

}  // namespace pkg::httpx
