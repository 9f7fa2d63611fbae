// Cross-origin headers for the one API called from other origins; pre-flight requests answered here.
#pragma once

#include <string>

#include "pkg/httpx/context.h"

namespace internal::api::middleware {

// Replies under `prefix` (the game client's API: a game built for the browser posts from another
// origin) get the allow-headers for any origin. Everything else is same-origin (the console and
// its admin API) and gets none, so no other site's page can read an admin reply. OPTIONS on any
// path is answered 204 and stops the chain; only under `prefix` does it allow anything.
pkg::httpx::HandlerFunc CORS(std::string prefix);

}  // namespace internal::api::middleware
