// Response compression: gzip when the client accepts it, never for error replies.
#pragma once

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

pkg::httpx::HandlerFunc Gzip();

// Takes back what Gzip() announced: Content-Encoding gzip and Vary Accept-Encoding.
void RemoveCompression(pkg::httpx::Headers& headers);

}  // namespace internal::api::middleware
