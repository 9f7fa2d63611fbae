// Numbers read from the request target the same way by every admin list and route.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/httpx/context.h"

namespace internal::api {

// Unsigned decimal digits only (leading zeros allowed) within 64 bits; no sign, blank or "".
std::optional<uint64_t> ParseID(std::string_view text);

// The route parameter `name` read by ParseID.
std::optional<uint64_t> PathID(const pkg::httpx::Context& ctx, std::string_view name = "id");

// A query number: `absent` when missing or empty; an optional sign and decimal digits within
// 64 bits; anything else reads as 0, which the lists then treat as out of range.
int64_t QueryInt(const pkg::httpx::Context& ctx, std::string_view key, int64_t absent);

}  // namespace internal::api
