// Which webhook URLs are taken, and how they are taken apart.
#include "pkg/httpx/url.h"

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

TEST(ParseUrl, TakesHttpAndHttpsOnly) {
  // Refused cases give only text and ok; the other fields keep their defaults.
  struct Case {
    std::string text;
    bool ok;
    bool tls = false;
    std::string host = "", port = "", target = "";
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/hook?a=1", true, false, "127.0.0.1", "8080", "/hook?a=1"},
      {"HTTPS://hooks.example.com/x/y", true, true, "hooks.example.com", "443", "/x/y"},
      {"http://example.com", true, false, "example.com", "80", "/"},
      {"http://example.com?q", true, false, "example.com", "80", "/?q"},
      {"http://[::1]:9000/h#frag", true, false, "::1", "9000", "/h"},
      {"http://example.com:65535/", true, false, "example.com", "65535", "/"},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"example.com/hook", false},
      {"http:///path", false},
      {"http://user:pw@example.com/", false},
      {"http://example.com:0/", false},
      {"http://example.com:65536/", false},
      {"http://example.com:/", false},
      {"http://example.com:80a/", false},
      {"http://exa mple.com/", false},
      {"http://example.com/a b", false},
      {"http://[::1/", false},
      {"http://[zz::1]/", false},
      {"http://ex%41mple.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_EQ(url.ok(), c.ok) << c.text;
    if (!c.ok) {
      // Every refusal, whatever its reason, has the kind kInvalid.
      EXPECT_EQ(url.error().kind(), errors::Kind::kInvalid);
      continue;
    }
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  // Origin leaves out the path, which here holds a token, and writes the default port explicitly.
  EXPECT_EQ(ParseUrl("https://h.example/secret-token").value().Origin(), "https://h.example:443");
}

}  // namespace
}  // namespace pkg::httpx
