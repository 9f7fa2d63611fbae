// Numbers read from the request target the same way by every admin list and route.
#include "internal/api/params.h"

#include <charconv>
#include <string>

#include "pkg/text/text.h"

namespace internal::api {

std::optional<uint64_t> ParseID(std::string_view text) {
  // from_chars refuses signs, blanks, "" and overflow, but stops at the first non-digit.
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

std::optional<uint64_t> PathID(const pkg::httpx::Context& ctx, std::string_view name) {
  return ParseID(ctx.Param(name));
}

int64_t QueryInt(const pkg::httpx::Context& ctx, std::string_view key, int64_t absent) {
  const std::string text = ctx.req().Query(key);
  if (text.empty()) return absent;
  int64_t v = 0;
  return pkg::text::ParseInt64(text, &v) ? v : 0;
}

}  // namespace internal::api
