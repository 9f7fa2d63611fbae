// Serving the compiled-in console bundle like a static file server.
#include "internal/api/console.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/middleware/gzip.h"
#include "pkg/httpx/target.h"
#include "pkg/text/text.h"

extern "C" {
// Each generated entry carries explicit sizes, so the raw and compressed bytes may contain NULs
// and need no terminator.
struct BackofficeConsoleFile {
  const char* name;
  const unsigned char* data;
  uint64_t size;
  const unsigned char* gz;  // the same file, gzip-compressed at build time
  uint64_t gz_size;
};
// Generated from web/dist at build time (cmake/console.cmake).
extern const BackofficeConsoleFile backoffice_console_files[];
// The number of entries in backoffice_console_files. Bundle reads exactly that many.
extern const uint64_t backoffice_console_count;
}

namespace internal::api::console {
namespace {

// Views into the static arrays, so copying a File copies no file bytes.
struct File {
  std::string_view data, gz;
};

std::string_view View(const unsigned char* p, uint64_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Built once from the generated table. It holds files by name, every directory prefix of a name,
// and the names in table order.
struct Bundle {
  std::unordered_map<std::string_view, File> files;
  std::unordered_set<std::string_view> dirs;  // views into the static file names
  std::vector<std::string_view> names;

  Bundle() {
    for (uint64_t i = 0; i < backoffice_console_count; ++i) {
      const auto& f = backoffice_console_files[i];
      std::string_view name(f.name);
      names.push_back(name);
      files.emplace(name, File{View(f.data, f.size), View(f.gz, f.gz_size)});
      // Each slash adds the prefix before it. For example, "assets/img/a.png" adds "assets" and
      // "assets/img", while a name without a slash adds nothing.
      for (size_t slash = name.find('/'); slash != std::string_view::npos;
           slash = name.find('/', slash + 1)) {
        dirs.emplace(name.substr(0, slash));
      }
    }
  }
};

// A function-local static is initialised exactly once, even when the first calls are concurrent.
// After that every request only reads it.
const Bundle& TheBundle() {
  static const Bundle b;
  return b;
}

// The extension decides first. Only an unknown or missing extension falls back to sniffing the
// bytes.
std::string_view ContentType(std::string_view name, std::string_view data) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".avif", "image/avif"}, {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"}, {".pdf", "application/pdf"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The dot must come after the last slash, so "a.b/c" has no extension. The lookup is
  // case-sensitive, so ".PNG" goes to the sniff.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(name.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  // Unknown extension: text when it looks like text.
  for (unsigned char c : data.substr(0, 512)) {
    // Any control byte other than newline, carriage return, tab or form feed in the first 512
    // bytes marks the file as binary. An empty file reads as text.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// kFull serves the whole file. kPartial serves the one range in start/len. kUnsatisfiable means
// the ranges parse but none overlaps. kInvalid means the header is malformed.
enum class RangeResult { kFull, kPartial, kUnsatisfiable, kInvalid };

bool Number(std::string_view s, uint64_t* v) {
  // At most 18 digits keeps the value below 10^18, so stoull cannot overflow and e - s + 1 cannot
  // wrap. Signs, spaces and empty strings fail.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  *v = std::stoull(std::string(s));
  return true;
}

// A "bytes=" header against a file of `size` bytes. A single satisfiable range is served as
// partial content; several ranges get the whole file.
RangeResult ParseRange(std::string_view h, uint64_t size, uint64_t* start, uint64_t* len) {
  // rfind at position 0 is a prefix test and is case-sensitive, so "items=0-1" or "Bytes=0-1" is
  // invalid.
  if (h.rfind("bytes=", 0) != 0) return RangeResult::kInvalid;
  h.remove_prefix(6);
  int satisfiable = 0;
  uint64_t total = 0;
  while (true) {
    size_t comma = h.find(',');
    // Empty items between commas are skipped, so "bytes=0-1," counts as one range.
    std::string_view r = pkg::text::Trim(h.substr(0, comma));
    if (!r.empty()) {
      size_t dash = r.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view a = pkg::text::Trim(r.substr(0, dash)), b = pkg::text::Trim(r.substr(dash + 1));
      uint64_t s = 0, e = 0;
      bool overlaps = true;
      // The suffix form "-N" with size 100 and N 30 gives s 70 and e 99. An N beyond the file
      // starts at 0. N 0 or an empty file overlaps nothing, and the wrapped e is then never used.
      if (a.empty()) {  // the last b bytes
        if (!Number(b, &e)) return RangeResult::kInvalid;
        overlaps = e > 0 && size > 0;
        s = size - std::min(e, size);
        e = size - 1;
      } else {
        if (!Number(a, &s)) return RangeResult::kInvalid;
        if (b.empty()) {
          // The open form "N-" runs to the last byte. With size 0, e wraps, but s < size is false,
          // so the range is dropped.
          e = size - 1;
        } else if (!Number(b, &e) || s > e) {
          return RangeResult::kInvalid;
        }
        // A start at or past the end does not overlap, and an end past it is cut. For example,
        // "10-100000" on 500 bytes yields 10-499.
        overlaps = s < size;
        e = std::min(e, size - 1);
      }
      if (overlaps) {
        // Each satisfiable range overwrites start and len, so they hold the last one. They are
        // used only when that range is the only one.
        ++satisfiable;
        *start = s;
        *len = e - s + 1;
        total += *len;
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (satisfiable == 0) return RangeResult::kUnsatisfiable;
  // Several ranges, or lengths summing past the file, give the whole file as a plain 200 instead
  // of a multipart reply.
  if (satisfiable > 1 || total > size) return RangeResult::kFull;
  return RangeResult::kPartial;
}

// Range handling comes first, then the stored gzip, then the raw bytes. Each path writes the reply
// exactly once.
void SendFile(pkg::httpx::Context& ctx, std::string_view name, const File& file) {
  std::string_view data = file.data;
  auto& req = ctx.req();
  auto& res = ctx.res();
  // Set before any branch, so 206 and 416 replies advertise ranges too.
  res.headers.Set("Accept-Ranges", "bytes");
  std::string_view type = ContentType(name, data);
  auto range = req.headers.Get("Range");
  // Without validators an If-Range never matches: the whole file is sent.
  if (range && !range->empty() && (req.method == "GET" || req.method == "HEAD") &&
      !req.headers.Get("If-Range")) {
    uint64_t start = 0, len = 0;
    RangeResult rr = ParseRange(*range, data.size(), &start, &len);
    switch (rr) {
      case RangeResult::kPartial:
        res.headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                             std::to_string(start + len - 1) + "/" +
                                             std::to_string(data.size()));
        // Content-Range is inclusive: start 0 with len 10 reads "bytes 0-9/size". The body is only
        // that slice, never compressed.
        ctx.Write(206, std::string(type), std::string(data.substr(start, len)));
        return;
      case RangeResult::kUnsatisfiable:
      case RangeResult::kInvalid: {
        bool overlap = rr == RangeResult::kUnsatisfiable;
        res.headers.Set("Content-Range", "bytes */" + std::to_string(data.size()));
        ctx.Write(416, "text/plain; charset=utf-8",
                  overlap ? "invalid range: failed to overlap\n" : "invalid range\n");
        return;
      }
      case RangeResult::kFull:
        break;
    }
  }
  // The gzip step would compress this reply: send the stored compressed bytes instead. An empty
  // file goes out as it is, as the step leaves empty bodies.
  if (!data.empty() && middleware::Announced(ctx)) {
    // Only the whole-file 200 path reaches here, so partial content always goes out uncompressed.
    ctx.Write(200, std::string(type), std::string(file.gz));
    // The reply then carries the stored bytes with the compressed reply's headers, the same as one
    // the gzip step would have made.
    middleware::MarkCompressed(ctx);
    return;
  }
  ctx.Write(200, std::string(type), std::string(data));
}

// Returns null when the name is absent. Otherwise the pointer refers into the static bundle and
// stays valid for the program's life.
const File* FindFile(std::string_view name) {
  const auto& files = TheBundle().files;
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

void Redirect(pkg::httpx::Context& ctx, const std::string& path) {
  // The path is escaped for the header, and the raw query is appended as received. For example,
  // /index.html?x=1 goes to /?x=1.
  std::string location = pkg::httpx::EscapePath(path);
  if (!ctx.req().raw_query.empty()) location += "?" + ctx.req().raw_query;
  ctx.res().headers.Set("Location", location);
  // Only the status and Location are set. No body is written.
  ctx.res().status = 301;
}

}  // namespace

std::optional<std::string_view> Find(std::string_view name) {
  const File* f = FindFile(name);
  if (f == nullptr) return std::nullopt;
  return f->data;
}

std::optional<std::string_view> FindGzip(std::string_view name) {
  const File* f = FindFile(name);
  if (f == nullptr) return std::nullopt;
  return f->gz;
}

// Names are in the generated table's order, since Bundle keeps them as read.
const std::vector<std::string_view>& Names() { return TheBundle().names; }

bool IsDir(std::string_view name) { return TheBundle().dirs.count(name) > 0; }

// A leading, trailing or doubled slash yields an empty segment and fails. "..a" and "a.." pass,
// since only whole segments are compared.
bool IsCleanName(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void Serve(pkg::httpx::Context& ctx) {
  auto& headers = ctx.res().headers;
  headers.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  headers.Set("X-Frame-Options", "DENY");
  headers.Set("X-Content-Type-Options", "nosniff");
  const std::string& path = ctx.req().path;
  // The root and any path not starting with '/' skip the lookup and get index.html.
  if (path != "/" && !path.empty() && path.front() == '/') {
    std::string_view name = std::string_view(path).substr(1);
    // An unclean name never reaches the lookup and falls through to index.html.
    if (IsCleanName(name)) {
      const File* file = FindFile(name);
      // A name counts as a directory only when no file carries that exact name.
      bool dir = !file && IsDir(name);
      if (file || dir) {
        // Set before the redirect checks, so it applies to any file or directory match under
        // /assets/.
        if (path.rfind("/assets/", 0) == 0) {
          ctx.res().headers.Set("Cache-Control", "public, max-age=31536000, immutable");
        }
        constexpr std::string_view kIndex = "/index.html";
        // Cutting one character less than the suffix keeps the slash, so /index.html goes to / and
        // /a/index.html goes to /a/.
        if (file && path.size() >= kIndex.size() &&
            path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
          return Redirect(ctx, path.substr(0, path.size() - kIndex.size() + 1));
        }
        // The redirect adds a slash. The slashed form then fails IsCleanName and is answered with
        // index.html.
        if (dir) return Redirect(ctx, path + "/");
        return SendFile(ctx, name, *file);
      }
    }
  }
  // Every unmatched path shares this one body, so it must be revalidated, not cached.
  ctx.res().headers.Set("Cache-Control", "no-cache");
  const File* index = FindFile("index.html");
  // Reached only when the bundle holds no index.html at all.
  if (index == nullptr) return ctx.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
  SendFile(ctx, "index.html", *index);
}

}  // namespace internal::api::console
