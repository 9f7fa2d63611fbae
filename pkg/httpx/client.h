// Outgoing HTTP(S) requests: one POST on a connection of its own, bounded in time, no redirect
// followed, the reply's body read only up to a small cap and dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/httpx/url.h"

namespace pkg::httpx {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};  // name lookup and connect
  std::chrono::milliseconds total_timeout{std::chrono::seconds(10)};   // the whole exchange
  size_t max_reply_body = 4096;  // read and dropped; the rest is never read
};

struct ClientReply {
  int status = 0;
};

using OutHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` to `url` with `headers` (and Host, Content-Length, Connection: close) and returns
// the reply's status, whatever it is (a 3xx is returned, not followed). kUnavailable when the
// exchange failed or ran past a deadline; the text says which. An https URL's certificate must
// verify against the system's roots and name the host.
errors::Result<ClientReply> Post(const Url& url, const OutHeaders& headers, const std::string& body,
                                 const ClientOptions& options = {});

}  // namespace pkg::httpx
