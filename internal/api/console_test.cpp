// Console files: names, cache headers, content types, byte ranges, redirects, index fallback.
#include "internal/api/console.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/api/router.h"
#include "internal/api/testing/exchange.h"

namespace internal::api {
namespace {

using testing::Exchange;

// Reads the file from the source tree's web/dist, the bytes the build embeds. A missing file gives
// an empty string, which the byte comparisons then reject.
std::string DistFile(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/web/dist/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bundle's names are hashed by the web build: take its style sheet, whatever it is called.
std::string Asset(std::string_view ext) {
  // Takes the first assets/ name ending in ext, in the bundle's order. It returns "" when there is
  // none, and Requests asserts against that.
  for (std::string_view n : console::Names()) {
    if (n.rfind("assets/", 0) == 0 && n.size() > ext.size() && n.substr(n.size() - ext.size()) == ext) {
      return std::string(n);
    }
  }
  return "";
}

// Computed during static initialisation from the embedded bundle, before any test body runs.
const std::string kCss = Asset(".css");

TEST(Console, BundleMatchesWebDist) {
  auto index = console::Find("index.html");
  ASSERT_TRUE(index);
  // The embedded index must equal the file on disk byte for byte, so a bundle built from an older
  // web/dist fails here.
  EXPECT_EQ(*index, DistFile("index.html"));
  ASSERT_TRUE(console::Find(kCss));
  EXPECT_EQ(*console::Find(kCss), DistFile(kCss));
  // "assets" exists only as a prefix of file names, while index.html is a file and so never a
  // directory.
  EXPECT_TRUE(console::IsDir("assets"));
  EXPECT_FALSE(console::IsDir("index.html"));
}

TEST(Console, Requests) {
  // Every asset case below uses this style sheet, so a bundle without one stops here.
  ASSERT_FALSE(kCss.empty()) << "the bundle has no style sheet under assets/";
  const std::string index = DistFile("index.html"), css = DistFile(kCss);
  // c is the URL path and base the name within assets/. They are used to build the dot,
  // double-slash and trailing-slash variants.
  const std::string c = "/" + kCss, base = kCss.substr(std::string("assets/").size());
  // The full length as decimal text, the denominator of every Content-Range.
  const std::string size = std::to_string(css.size());
  // One request and the reply it must get. The status, body and the named headers are compared
  // exactly.
  struct Case {
    std::string name, method, target;
    testing::HeaderList headers;
    int status;
    std::string body;           // "" with a location for redirects
    std::string cache_control;  // "" for none
    std::string content_type;
    std::string extra;  // "Location: x" or "Content-Range: x"
  };
  const std::string html = "text/html; charset=utf-8", text_css = "text/css; charset=utf-8";
  const std::string immutable = "public, max-age=31536000, immutable";
  // Any path that is unclean, missing or a directory with a slash gets index.html with no-cache.
  // Only exact file names get the asset headers, whatever the method. Ranges apply only to GET and
  // HEAD, so on POST "bytes=0-1" is ignored and the whole file comes back as 200.
  const Case cases[] = {
      {"root", "GET", "/", {}, 200, index, "no-cache", html, ""},
      {"asset", "GET", c, {}, 200, css, immutable, text_css, ""},
      {"asset by POST", "POST", c, {}, 200, css, immutable, text_css, ""},
      {"client-side route", "GET", "/dashboard/overview", {}, 200, index, "no-cache", html, ""},
      {"unknown asset", "GET", "/assets/missing.js", {}, 200, index, "no-cache", html, ""},
      {"index.html redirects", "GET", "/index.html", {}, 301, "", "", "", "Location: /"},
      {"index.html keeps query", "GET", "/index.html?x=1", {}, 301, "", "", "", "Location: /?x=1"},
      {"directory redirects", "GET", "/assets", {}, 301, "", "", "", "Location: /assets/"},
      {"directory slash: index", "GET", "/assets/", {}, 200, index, "no-cache", html, ""},
      {"dot-dot", "GET", "/../index.html", {}, 200, index, "no-cache", html, ""},
      {"dot-dot inside", "GET", "/assets/../index.html", {}, 200, index, "no-cache", html, ""},
      {"encoded dots", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 200, index, "no-cache", html, ""},
      {"encoded dot-dot to asset", "GET", "/assets/%2E%2E/" + kCss, {}, 200, index, "no-cache", html, ""},
      {"single dot", "GET", "/assets/./" + base, {}, 200, index, "no-cache", html, ""},
      {"empty segment", "GET", "/assets//" + base, {}, 200, index, "no-cache", html, ""},
      {"trailing slash on file", "GET", c + "/", {}, 200, index, "no-cache", html, ""},
      {"range", "GET", c, {{"Range", "bytes=0-9"}}, 206, css.substr(0, 10), immutable,
       text_css, "Content-Range: bytes 0-9/" + size},
      {"suffix range", "GET", c, {{"Range", "bytes=-5"}}, 206, css.substr(css.size() - 5),
       immutable, text_css, "Content-Range: bytes " + std::to_string(css.size() - 5) + "-" +
                                std::to_string(css.size() - 1) + "/" + size},
      {"open range past the end", "GET", c, {{"Range", "bytes=10-100000"}}, 206,
       css.substr(10), immutable, text_css,
       "Content-Range: bytes 10-" + std::to_string(css.size() - 1) + "/" + size},
      {"range on index fallback", "GET", "/", {{"Range", "bytes=0-4"}}, 206, index.substr(0, 5), "no-cache",
       html, "Content-Range: bytes 0-4/" + std::to_string(index.size())},
      {"unsatisfiable range", "GET", c, {{"Range", "bytes=" + size + "-"}}, 416,
       "invalid range: failed to overlap\n", immutable, "text/plain; charset=utf-8",
       "Content-Range: bytes */" + size},
      {"malformed range", "GET", c, {{"Range", "items=0-1"}}, 416, "invalid range\n",
       immutable, "text/plain; charset=utf-8", "Content-Range: bytes */" + size},
      {"several ranges: whole file", "GET", c, {{"Range", "bytes=0-1,4-5"}}, 200, css,
       immutable, text_css, ""},
      {"If-Range without validators: whole file", "GET", c,
       {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, css, immutable, text_css, ""},
      {"range ignored on POST", "POST", c, {{"Range", "bytes=0-1"}}, 200, css, immutable,
       text_css, ""},
  };
  // The log callback takes every argument and does nothing, so the test prints no request logs.
  auto engine = NewEngine("info", [](auto, auto, const auto&) {});
  for (const auto& c : cases) {
    auto res = Exchange(*engine, c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    // value_or("") lets an absent header compare equal to the "" that a case expects for none.
    EXPECT_EQ(res.headers.Get("Cache-Control").value_or(""), c.cache_control) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), c.content_type) << c.name;
    // Nothing sets validators, which is also why an If-Range never matches and the whole file is
    // sent.
    EXPECT_FALSE(res.headers.Get("Last-Modified")) << c.name;
    // Serve sets the security headers before any branch, so every case, redirects and 416s
    // included, must carry them.
    EXPECT_EQ(res.headers.Get("Content-Security-Policy").value_or(""), console::kContentSecurityPolicy) << c.name;
    EXPECT_EQ(std::string(res.headers.Get("X-Frame-Options").value_or("")), "DENY") << c.name;
    EXPECT_EQ(std::string(res.headers.Get("X-Content-Type-Options").value_or("")), "nosniff") << c.name;
    if (!c.extra.empty()) {
      std::string name = c.extra.substr(0, c.extra.find(':'));
      // extra has the form "Name: value". The name runs to the colon, and the value starts two
      // characters after it.
      EXPECT_EQ(res.headers.Get(name).value_or(""), c.extra.substr(name.size() + 2)) << c.name;
    }
    if (c.status == 200 || c.status == 206) {
      // Only file replies are checked for Accept-Ranges. Redirects never reach SendFile.
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes") << c.name;
    }
  }
}

// Replies that the gzip step would compress carry the bytes compressed at build time; the
// decompressed bytes and the headers are those of a compressed reply.
TEST(Console, StoredGzip) {
  auto engine = NewEngine("info", [](auto, auto, const auto&) {});
  const testing::HeaderList gz = {{"Accept-Encoding", "gzip, deflate, br"}};
  ASSERT_FALSE(console::Names().empty());
  // Every embedded file must round-trip. Its stored gzip must decompress to the raw bytes, and a
  // gzip-accepting GET must return exactly the stored bytes.
  for (std::string_view name : console::Names()) {
    const std::string file(*console::Find(name));
    ASSERT_EQ(testing::Gunzip(std::string(*console::FindGzip(name))), file) << name;
    // /index.html answers 301, so its compressed form is checked through / in the cases below.
    if (name == "index.html") continue;  // redirected to "/"
    auto res = Exchange(*engine, "GET", "/" + std::string(name), gz);
    EXPECT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.headers.Get("Content-Encoding"), "gzip") << name;
    EXPECT_EQ(res.headers.Get("Vary"), "Accept-Encoding") << name;
    // Byte equality with the stored form shows the body was not compressed again per request.
    EXPECT_EQ(res.body, *console::FindGzip(name)) << name << ": the stored bytes";
    EXPECT_EQ(testing::Gunzip(res.body), file) << name;
  }
  const std::string index(*console::Find("index.html"));
  struct Case {
    std::string name, target;
    testing::HeaderList headers;
    int status;
    bool compressed;
    std::string body;  // uncompressed
  };
  const std::string css = DistFile(kCss);
  // A single range and a 416 go out raw even when gzip is accepted. "br" alone or a Connection:
  // Upgrade request also gets raw bytes. A .png path that falls back to index.html is expected
  // uncompressed.
  const Case cases[] = {
      {"index fallback", "/dashboard", gz, 200, true, index},
      {"root", "/", gz, 200, true, index},
      {"no Accept-Encoding", "/" + kCss, {}, 200, false, css},
      {"other encodings only", "/" + kCss, {{"Accept-Encoding", "br"}}, 200, false, css},
      {"upgrade", "/" + kCss, {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, 200, false, css},
      {"image path falls back uncompressed", "/shot.png", gz, 200, false, index},
      {"range: uncompressed bytes", "/" + kCss, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}}, 206,
       false, css.substr(0, 4)},
      {"several ranges: whole file, compressed", "/" + kCss,
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1,4-5"}}, 200, true, css},
      {"unsatisfiable range", "/" + kCss, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=999999-"}}, 416,
       false, "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) {
    auto res = Exchange(*engine, "GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    // Content-Encoding and Vary must appear together, and only on compressed replies.
    EXPECT_EQ(res.headers.Get("Content-Encoding").has_value(), c.compressed) << c.name;
    EXPECT_EQ(res.headers.Get("Vary").has_value(), c.compressed) << c.name;
    // Compressed replies are compared after Gunzip, so each expected body is the plain text.
    EXPECT_EQ(c.compressed ? testing::Gunzip(res.body) : res.body, c.body) << c.name;
  }
}

TEST(Console, CleanNames) {
  // Dots inside a segment are fine. Only whole "." or ".." segments are refused.
  for (std::string ok : {"index.html", "assets/index.css", "a/b/c", "..a", "a.."}) {
    EXPECT_TRUE(console::IsCleanName(ok)) << ok;
  }
  // Leading, trailing and doubled slashes each produce an empty segment, and the empty string has
  // no segment at all.
  for (std::string bad : {"", "/", "a/", "/a", "a//b", ".", "..", "a/./b", "a/../b", "../a"}) {
    EXPECT_FALSE(console::IsCleanName(bad)) << bad;
  }
}

}  // namespace
}  // namespace internal::api
