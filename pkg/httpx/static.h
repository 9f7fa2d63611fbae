// Static-file replies: Last-Modified, conditional requests and byte ranges over a file's bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpx/context.h"

namespace pkg::httpx {

using FileTime = std::chrono::system_clock::time_point;

// IMF-fixdate, "Fri, 07 Mar 2025 02:30:15 GMT" (whole seconds, UTC).
std::string FormatHTTPDate(FileTime t);
// IMF-fixdate, and the obsolete RFC 850 and asctime forms; nullopt for anything else.
std::optional<FileTime> ParseHTTPDate(std::string_view text);

// Answers a GET for `data` the way a static file server does: Content-Type, Accept-Ranges,
// Last-Modified when `modified` is known; If-Match / If-Unmodified-Since (412), If-None-Match /
// If-Modified-Since (304), If-Range; one byte range as 206, an unsatisfiable one as 416 (several
// ranges get the whole content). Resources here carry no entity tag, so only "*" matches one.
void ServeContent(Context& ctx, std::string_view content_type, std::optional<FileTime> modified,
                  std::string data);

// Reads the regular file at `path` and answers it with ServeContent and its modification time.
// Failures answer in plain text: 404 "404 page not found" when it is missing or not a regular
// file, 403 "403 Forbidden" without permission, 500 "500 Internal Server Error" otherwise.
void ServeFile(Context& ctx, const std::string& path, std::string_view content_type);

}  // namespace pkg::httpx
