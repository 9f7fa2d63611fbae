// Request targets: decoded path and raw query.
#include "pkg/httpx/target.h"

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

// Decoding happens after the split and without normalising, so "%2F" becomes a real '/' and
// "%2e%2e" becomes a literal "..".
TEST(SplitTarget, Cases) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const Case cases[] = {
      {"/health", true, "/health", ""},
      {"/a%20b/%E4%B8%AD?x=%20&y", true, "/a b/中", "x=%20&y"},
      {"/a%2Fb", true, "/a/b", ""},
      {"/%2e%2e/index.html", true, "/../index.html", ""},
      {"http://host:8080/p?q=1", true, "/p", "q=1"},
      {"/bad%zz", false, "", ""},
      {"/bad%4", false, "", ""},
      {"relative", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    ASSERT_EQ(SplitTarget(c.target, &path, &query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// Escaping and then splitting must give back the exact path with an empty query, which requires
// '?', '#' and '%' to be escaped.
TEST(EscapePath, RoundTrips) {
  for (std::string p : {"/a b/中?#", "/admin/api/feedbacks", "/%41"}) {
    std::string path, query;
    ASSERT_TRUE(SplitTarget(EscapePath(p), &path, &query)) << p;
    EXPECT_EQ(path, p);
    EXPECT_EQ(query, "");
  }
}

}  // namespace
}  // namespace pkg::httpx
