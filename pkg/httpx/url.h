// The URLs the outgoing client posts to: absolute http:// or https:// URLs, taken apart.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace pkg::httpx {

// An http or https URL taken apart.
struct Url {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // 80 / 443 when the URL names none
  std::string target;  // path and query, "/" at least
  // scheme://host:port, without path or query (which may carry a receiver's token): what logs
  // and pages show of a URL.
  std::string Origin() const;
};

// kInvalid with the reason when `text` is not an absolute http:// or https:// URL with a host
// (no user name or password in it, no blanks or control characters, a port from 1 to 65535).
errors::Result<Url> ParseUrl(std::string_view text);

}  // namespace pkg::httpx
