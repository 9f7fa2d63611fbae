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

std::string DistFile(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/web/dist/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kCss = "assets/index.css";

TEST(Console, BundleMatchesWebDist) {
  auto index = console::Find("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, DistFile("index.html"));
  ASSERT_TRUE(console::Find(kCss));
  EXPECT_EQ(*console::Find(kCss), DistFile(kCss));
  EXPECT_TRUE(console::IsDir("assets"));
  EXPECT_FALSE(console::IsDir("index.html"));
}

TEST(Console, Requests) {
  const std::string index = DistFile("index.html"), css = DistFile(kCss);
  const std::string size = std::to_string(css.size());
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
  const Case cases[] = {
      {"root", "GET", "/", {}, 200, index, "no-cache", html, ""},
      {"asset", "GET", "/assets/index.css", {}, 200, css, immutable, text_css, ""},
      {"asset by POST", "POST", "/assets/index.css", {}, 200, css, immutable, text_css, ""},
      {"client-side route", "GET", "/dashboard/overview", {}, 200, index, "no-cache", html, ""},
      {"unknown asset", "GET", "/assets/missing.js", {}, 200, index, "no-cache", html, ""},
      {"index.html redirects", "GET", "/index.html", {}, 301, "", "", "", "Location: /"},
      {"index.html keeps query", "GET", "/index.html?x=1", {}, 301, "", "", "", "Location: /?x=1"},
      {"directory redirects", "GET", "/assets", {}, 301, "", "", "", "Location: /assets/"},
      {"directory slash: index", "GET", "/assets/", {}, 200, index, "no-cache", html, ""},
      {"dot-dot", "GET", "/../index.html", {}, 200, index, "no-cache", html, ""},
      {"dot-dot inside", "GET", "/assets/../index.html", {}, 200, index, "no-cache", html, ""},
      {"encoded dots", "GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 200, index, "no-cache", html, ""},
      {"encoded dot-dot to asset", "GET", "/assets/%2E%2E/assets/index.css", {}, 200, index, "no-cache", html, ""},
      {"single dot", "GET", "/assets/./index.css", {}, 200, index, "no-cache", html, ""},
      {"empty segment", "GET", "/assets//index.css", {}, 200, index, "no-cache", html, ""},
      {"trailing slash on file", "GET", "/assets/index.css/", {}, 200, index, "no-cache", html, ""},
      {"range", "GET", "/assets/index.css", {{"Range", "bytes=0-9"}}, 206, css.substr(0, 10), immutable,
       text_css, "Content-Range: bytes 0-9/" + size},
      {"suffix range", "GET", "/assets/index.css", {{"Range", "bytes=-5"}}, 206, css.substr(css.size() - 5),
       immutable, text_css, "Content-Range: bytes " + std::to_string(css.size() - 5) + "-" +
                                std::to_string(css.size() - 1) + "/" + size},
      {"open range past the end", "GET", "/assets/index.css", {{"Range", "bytes=10-100000"}}, 206,
       css.substr(10), immutable, text_css,
       "Content-Range: bytes 10-" + std::to_string(css.size() - 1) + "/" + size},
      {"range on index fallback", "GET", "/", {{"Range", "bytes=0-4"}}, 206, index.substr(0, 5), "no-cache",
       html, "Content-Range: bytes 0-4/" + std::to_string(index.size())},
      {"unsatisfiable range", "GET", "/assets/index.css", {{"Range", "bytes=" + size + "-"}}, 416,
       "invalid range: failed to overlap\n", immutable, "text/plain; charset=utf-8",
       "Content-Range: bytes */" + size},
      {"malformed range", "GET", "/assets/index.css", {{"Range", "items=0-1"}}, 416, "invalid range\n",
       immutable, "text/plain; charset=utf-8", "Content-Range: bytes */" + size},
      {"several ranges: whole file", "GET", "/assets/index.css", {{"Range", "bytes=0-1,4-5"}}, 200, css,
       immutable, text_css, ""},
      {"If-Range without validators: whole file", "GET", "/assets/index.css",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, css, immutable, text_css, ""},
      {"range ignored on POST", "POST", "/assets/index.css", {{"Range", "bytes=0-1"}}, 200, css, immutable,
       text_css, ""},
  };
  auto engine = NewEngine("info", [](auto, auto, const auto&) {});
  for (const auto& c : cases) {
    auto res = Exchange(*engine, c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    EXPECT_EQ(res.headers.Get("Cache-Control").value_or(""), c.cache_control) << c.name;
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), c.content_type) << c.name;
    EXPECT_FALSE(res.headers.Get("Last-Modified")) << c.name;
    if (!c.extra.empty()) {
      std::string name = c.extra.substr(0, c.extra.find(':'));
      EXPECT_EQ(res.headers.Get(name).value_or(""), c.extra.substr(name.size() + 2)) << c.name;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.Get("Accept-Ranges"), "bytes") << c.name;
    }
  }
}

TEST(Console, CleanNames) {
  for (std::string ok : {"index.html", "assets/index.css", "a/b/c", "..a", "a.."}) {
    EXPECT_TRUE(console::IsCleanName(ok)) << ok;
  }
  for (std::string bad : {"", "/", "a/", "/a", "a//b", ".", "..", "a/./b", "a/../b", "../a"}) {
    EXPECT_FALSE(console::IsCleanName(bad)) << bad;
  }
}

}  // namespace
}  // namespace internal::api
