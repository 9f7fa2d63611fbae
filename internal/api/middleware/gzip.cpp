// Response compression.
#include "internal/api/middleware/gzip.h"

#include <zlib.h>

#include <stdexcept>

#include "pkg/httpx/handler.h"
#include "pkg/text/text.h"

namespace internal::api::middleware {
namespace {

// The extension of the last path segment: the text from its last dot.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

// Whether a request's reply is to be compressed (before its status is known).
bool AcceptsGzip(const pkg::httpx::Request& req) {
  auto ae = req.headers.Get("Accept-Encoding");
  if (!ae || ae->find("gzip") == std::string_view::npos) return false;
  auto conn = req.headers.Get("Connection");
  if (conn && conn->find("Upgrade") != std::string_view::npos) return false;
  std::string_view ext = Extension(req.path);
  return ext != ".png" && ext != ".gif" && ext != ".jpeg" && ext != ".jpg";
}

// gzip at the default level.
std::string Compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

}  // namespace

bool Announced(const pkg::httpx::Context& ctx) {
  return ctx.res().headers.Get("Content-Encoding") == std::optional<std::string_view>("gzip");
}

void MarkCompressed(pkg::httpx::Context& ctx) { ctx.res().encoded = true; }

void RemoveCompression(pkg::httpx::Headers& headers) {
  auto ce = headers.Get("Content-Encoding");
  if (!ce || *ce != "gzip") return;
  headers.Remove("Content-Encoding");
  std::vector<std::string> vary;
  bool dropped = false;
  for (const auto& [k, v] : headers.All()) {
    if (!pkg::text::EqualFold(k, "Vary")) continue;
    if (!dropped && v == "Accept-Encoding") {
      dropped = true;
    } else {
      vary.push_back(v);
    }
  }
  headers.Remove("Vary");
  for (auto& v : vary) headers.Add("Vary", std::move(v));
}

pkg::httpx::HandlerFunc Gzip() {
  return [](pkg::httpx::Context& ctx) {
    if (!AcceptsGzip(ctx.req())) return ctx.Next();
    auto& res = ctx.res();
    res.headers.Set("Content-Encoding", "gzip");
    res.headers.Add("Vary", "Accept-Encoding");
    ctx.Next();
    if (res.abandon || res.encoded) return;
    int status = res.status == 0 ? 200 : res.status;
    // Error replies go out as written. So do replies without a body, partial content, whose
    // byte range counts uncompressed bytes, and streamed bodies, which are never whole here.
    if (status >= 400 || status == 204 || status == 304 || status == 206 || status < 200 ||
        (res.body.empty() && res.file_path.empty()) || res.stream) {
      RemoveCompression(res.headers);
      return;
    }
    pkg::httpx::LoadResponseFile(res);
    if (res.status >= 400) {
      RemoveCompression(res.headers);
      return;
    }
    res.body = Compress(res.body);
  };
}

}  // namespace internal::api::middleware
