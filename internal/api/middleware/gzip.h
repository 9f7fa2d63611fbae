// Response compression: gzip when the client accepts it, never for error replies.
#pragma once

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc Gzip();

// Whether the gzip step will compress this request's reply if it succeeds.
bool Announced(const pkg::httpx::Context& ctx);
// The handler wrote a body that is already in gzip form (a stored console file): the step sends
// it as it is instead of compressing it.
void MarkCompressed(pkg::httpx::Context& ctx);

// Takes back what Gzip() announced: Content-Encoding gzip and Vary Accept-Encoding.
void RemoveCompression(pkg::httpx::Headers& headers);

}  // namespace internal::api::middleware
