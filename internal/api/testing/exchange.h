// Runs one request through a router without sockets, as the transport would; a streamed body
// comes back whole in `body`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/httpx/handler.h"

namespace internal::api::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

pkg::httpx::Response Exchange(const pkg::httpx::Handler& handler, const std::string& method,
                              const std::string& target, const HeaderList& headers = {},
                              std::string body = "");

// gunzip; "" when `data` is not a gzip stream.
std::string Gunzip(const std::string& data);

}  // namespace internal::api::testing
