// Quoting keeps odd input visible and valid UTF-8; sequence lengths reject malformed UTF-8.
#include "pkg/text/text.h"

#include <gtest/gtest.h>

namespace pkg::text {
namespace {

TEST(TextTest, Quote) {
  const std::pair<std::string, std::string> cases[] = {
      {"ini", "\"ini\""},
      {"", "\"\""},
      {"Mars/Base", "\"Mars/Base\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\x01\x7f", "\"\\t\\n\\x01\\x7f\""},
      {"上海", "\"上海\""},
      {"\xff", "\"\\xff\""},            // invalid byte
      {"\xe4\xb8", "\"\\xe4\\xb8\""},   // cut sequence
      {"\xc2\x85", "\"\\u0085\""},      // C1 control
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(TextTest, Utf8Length) {
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},  {"", 0}, {"é", 2}, {"上", 3}, {"😀", 4},
      {"\xc0\xaf", 0},          // overlong '/'
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xe4\xb8", 0},          // cut
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Utf8Length(in), want) << Quote(in);
}

TEST(TextTest, TrimAndFold) {
  EXPECT_EQ(Trim(" \ta b\t "), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\r\nx\r", " \r\n"), "x");
  EXPECT_EQ(Lower("X-App-KEY"), "x-app-key");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

}  // namespace
}  // namespace pkg::text
