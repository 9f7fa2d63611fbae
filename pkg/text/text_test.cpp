// Quoting keeps odd input visible and valid UTF-8; sequence lengths reject malformed UTF-8.
#include "pkg/text/text.h"

#include <gtest/gtest.h>

namespace pkg::text {
namespace {

// Each pair is an input and its exact quoted form: quote and backslash escapes, named control
// escapes, \x for other controls and DEL, multi-byte text kept, and invalid or cut bytes escaped
// one by one.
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

// The empty string gives 0 like a malformed one, so a zero length alone does not tell them apart.
TEST(TextTest, Utf8Length) {
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},  {"", 0}, {"é", 2}, {"上", 3}, {"😀", 4},
      {"\xc0\xaf", 0},          // overlong '/'
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xe4\xb8", 0},          // cut
  };
  // Quote keeps a failing input readable in the message even when it holds invalid bytes.
  for (const auto& [in, want] : cases) EXPECT_EQ(Utf8Length(in), want) << Quote(in);
}

// The last case shows the replacement covering a cut sequence and the stray byte after it, while
// the whole character that follows is kept.
TEST(TextTest, ToValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain 上😀", "plain 上😀"},
      {"a\xffz", "a\uFFFDz"},
      {"a\xff\xfe\x80z", "a\uFFFDz"},            // one replacement per run
      {"a\xc0\xafz", "a\uFFFDz"},                 // overlong '/'
      {"a\xed\xa0\x80z", "a\uFFFDz"},             // surrogate
      {"a\xe4\xb8", "a\uFFFD"},                   // cut at the end
      {"\xe4\xb8\xe4\xb8\x8a", "\uFFFD上"},       // cut before a whole character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToValidUtf8(in), want) << Quote(in);
}

// Trim's default set is blank and tab only, so the carriage-return case passes its own set.
TEST(TextTest, TrimAndFold) {
  EXPECT_EQ(Trim(" \ta b\t "), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\r\nx\r", " \r\n"), "x");
  EXPECT_EQ(Lower("X-App-KEY"), "x-app-key");
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

// INT64_MIN and INT64_MAX are the accepted edges; one past the maximum, a lone or doubled sign,
// blanks, trailing letters and a hex prefix all fail.
TEST(TextTest, ParseInt64) {
  const struct {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+42", true, 42},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},  // overflow
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12abc", false, 0},
      {"0x10", false, 0},
  };
  // `got` is compared only for accepted inputs; what a refused parse leaves in it is not checked.
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ParseInt64(c.in, &got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// The refused cases cover ports 0 and 65536, a sign, an empty host or port, empty brackets, a
// letter in the port, a zero-padded port and an unbracketed v6 address.
TEST(TextTest, SplitHostPort) {
  const struct {
    const char* in;
    bool ok;
    const char* host;
    int64_t port;
  } cases[] = {
      {"127.0.0.1:3306", true, "127.0.0.1", 3306},
      {"db-1.internal:1", true, "db-1.internal", 1},
      {"[fd00::2]:65535", true, "fd00::2", 65535},
      {"[::1]:3306", true, "::1", 3306},
      {"::1:3306", false, "", 0},  // unbracketed v6: where the port starts is a guess
      {"db:65536", false, "", 0},
      {"db:0", false, "", 0},
      {"db:+1", false, "", 0},
      {"db:", false, "", 0},
      {":3306", false, "", 0},
      {"[]:3306", false, "", 0},
      {"db", false, "", 0},
      {"db:33o6", false, "", 0},
      {"db:0000003306", false, "", 0},
  };
  // The outputs start at sentinel values so the refused cases can check that host was left
  // untouched.
  for (const auto& c : cases) {
    std::string host = "unchanged";
    int64_t port = -1;
    EXPECT_EQ(SplitHostPort(c.in, &host, &port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    } else {
      EXPECT_EQ(host, "unchanged") << c.in;
    }
  }
}

}  // namespace
}  // namespace pkg::text
