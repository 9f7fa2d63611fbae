// Replies that no cache may keep: the admin API's, whose data outlives a sign-out in a disk cache.
#pragma once

#include <string>

#include "internal/api/engine.h"

namespace internal::api::middleware {

// Cache-Control: no-store on every reply under `prefix`, whatever the route or a guard set (for
// Engine::Finish, so refusals, failures and redirects carry it too).
FinishFunc NoStore(std::string prefix);

}  // namespace internal::api::middleware
