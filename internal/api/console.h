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

// What a console page may load: its own scripts only; styles inline too (Ant Design's CSS-in-JS
// inserts <style> elements and React writes style attributes); images of its own, data: (the
// components' inline SVG backgrounds, the empty favicon) and blob: (a screenshot is fetched with
// the token and shown from a blob URL); requests to its own origin only. No plug-ins, no <base>,
// forms post only here, and no other site may frame it.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Answers with a bundle file, a redirect, or index.html (no-cache) for anything else; every
// reply carries the policy above, X-Frame-Options DENY and X-Content-Type-Options nosniff.
void Serve(pkg::httpx::Context& ctx);

}  // namespace internal::api::console
