// Taking an http(s) URL apart, strictly: what is not understood is refused.
#include "pkg/httpx/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "pkg/text/text.h"

namespace pkg::httpx {
namespace {

using errors::Error;
using errors::Kind;
using errors::Result;

// Wraps a reason as a kInvalid error.
Error Invalid(std::string why) { return Error::New(Kind::kInvalid, std::move(why)); }

// Allows only letters, digits, '-', '.' and '_', which is why "ex%41mple.com" is refused.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string Url::Origin() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https://" : "http://") + h + ":" + port;
}

Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    // The check covers the whole text, so a blank in the path is refused as well as one in the
    // host.
    if (c <= 0x20 || c == 0x7f) return Invalid("contains a blank or a control character");
  }
  Url url;
  const size_t sep = text.find("://");
  // "javascript:alert(1)" and "example.com/hook" fail here because they have no "://".
  if (sep == std::string_view::npos) return Invalid("is not an absolute URL (scheme://host/...)");
  const std::string_view scheme = text.substr(0, sep);
  if (pkg::text::EqualFold(scheme, "https")) {
    url.tls = true;
  } else if (!pkg::text::EqualFold(scheme, "http")) {
    return Invalid("has the scheme " + pkg::text::Quote(scheme) + ": only http and https are sent to");
  }
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'.
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return Invalid("carries a user name or password");
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("has an unclosed [ in its host");
    // The host is the text between the brackets, without them.
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    // Only ":port" may follow the closing bracket.
    if (!after.empty() && !after.starts_with(':')) return Invalid("has text after its [host]");
    if (!after.empty()) port = after.substr(1);
    in6_addr addr;
    if (::inet_pton(AF_INET6, url.host.c_str(), &addr) != 1) return Invalid("has a malformed IPv6 address");
  } else {
    // The last colon separates the port; any other colon is rejected by HostChar. With no colon,
    // substr keeps the whole authority.
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (char c : url.host) {
      if (!HostChar(c)) return Invalid("has a malformed host");
    }
  }
  if (url.host.empty()) return Invalid("has no host");
  if (port.empty()) {
    // "example.com:" and "[::1]:" name an empty port and are refused instead of getting the
    // default.
    if (authority.ends_with(':')) return Invalid("has an empty port");
    url.port = url.tls ? "443" : "80";
  } else {
    int64_t n = 0;
    for (char c : port) {
      // Checking n before multiplying stops long digit strings from overflowing. "65536" gets
      // through the loop and fails the range check; "080" is stored as "80".
      if (c < '0' || c > '9' || n > 65535) return Invalid("has a malformed port");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return Invalid("has a port outside 1-65535");
    url.port = std::to_string(n);
  }
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

}  // namespace pkg::httpx
