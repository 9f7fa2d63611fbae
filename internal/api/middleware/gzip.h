// Response compression: gzip when the client accepts it, never for error replies.
#pragma once

#include <string>
#include <string_view>

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc Gzip();

// Whether a request's reply is to be compressed (before its status is known).
bool AcceptsGzip(const pkg::httpx::Request& req);

// Takes back what Gzip() announced: Content-Encoding gzip and Vary Accept-Encoding.
void RemoveCompression(pkg::httpx::Headers& headers);

// gzip at the default level.
std::string Compress(std::string_view data);

}  // namespace internal::api::middleware
