// Request-target parsing, percent-decoding and path escaping.
#pragma once

#include <string>
#include <string_view>

namespace pkg::httpx {

// Splits a request target into its percent-decoded path and raw query; false when the target
// is not a path (or absolute URL) or holds a broken escape.
bool SplitTarget(std::string_view target, std::string* path, std::string* raw_query);

// Decodes %XX escapes into `out` (and "+" into a blank for form data); false on a broken escape.
bool PercentDecode(std::string_view in, std::string* out, bool plus_as_space = false);

// Escapes a decoded path for a Location header ("/a b" → "/a%20b").
std::string EscapePath(std::string_view path);

// Whether a decoded path is `prefix` or lies below it ("/api/v1", "/api/v1/events"; not
// "/api/v10"). Case-sensitive, like route matching.
inline bool UnderPath(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace pkg::httpx
