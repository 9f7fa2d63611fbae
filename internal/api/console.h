// The web console's files, compiled into the program from web/dist, served for unmatched paths.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/httpx/context.h"

namespace internal::api::console {

// A file of the bundle by its clean relative name ("index.html", "assets/x.js").
std::optional<std::string_view> Find(std::string_view name);
// Its gzip form, made when the program was built.
std::optional<std::string_view> FindGzip(std::string_view name);
// Every file name of the bundle, sorted.
const std::vector<std::string_view>& Names();
// A directory of the bundle ("assets").
bool IsDir(std::string_view name);
// No empty, "." or ".." segments and no trailing slash.
bool IsCleanName(std::string_view name);

// Answers with a bundle file, a redirect, or index.html (no-cache) for anything else.
void Serve(pkg::httpx::Context& ctx);

}  // namespace internal::api::console
