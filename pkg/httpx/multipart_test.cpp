// multipart/form-data parsing: content types, grammar, first values, files and their bytes.
#include "pkg/httpx/multipart.h"

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

// Every body in this file uses the boundary XyZ, so delimiter lines read "--XyZ".
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one CRLF part: its delimiter line, its disposition, any extra header lines, a blank line,
// then the content. The trailing CRLF belongs to the next delimiter, and callers append "--XyZ--"
// to close the body.
std::string Part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

// Each type fails before the body is examined: a wrong or missing type, the wrong multipart
// subtype, a missing boundary, an empty unquoted boundary and an unterminated quote all give
// ErrNotMultipart.
TEST(ParseMultipart, RefusesOtherContentTypes) {
  const char* types[] = {
      "",
      "application/json",
      "application/x-www-form-urlencoded",
      "multipart/mixed; boundary=XyZ",
      "multipart/form-data",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"unterminated",
  };
  for (const char* t : types) {
    auto r = ParseMultipart(t, Part("form-data; name=\"a\"", "1") + "--XyZ--\r\n");
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_TRUE(r.error().Is(ErrNotMultipart)) << t;
  }
}

// Covered cases: no lines at all, no delimiter, no close delimiter, headers without a blank line,
// a header without a colon, and an unterminated quote in the disposition. In the last case,
// "--XyZX" is not a delimiter, so the search reaches the end without one.
TEST(ParseMultipart, RefusesBrokenBodies) {
  const std::string cases[] = {
      "",
      "no delimiter at all\r\n",
      Part("form-data; name=\"a\"", "1"),                          // no closing delimiter
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",     // headers never end
      "--XyZ\r\nbroken header line\r\n\r\nx\r\n--XyZ--\r\n",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--\r\n",
      Part("form-data; name=\"a\"", "1\r\n--XyZX is content, not a delimiter"),
  };
  for (const auto& body : cases) {
    auto r = ParseMultipart(kType, body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_TRUE(r.error().Is(ErrMalformedMultipart)) << body;
  }
}

TEST(ParseMultipart, ReadsValuesAndFiles) {
  // The explicit length keeps the NUL byte. The data holds CRLFs and a near-boundary "--Xy\0Z", so
  // a parser that splits on those bytes would corrupt it.
  std::string png("\x89PNG\r\n\x1a\n\r\n--Xy\0Z", 16);
  std::string body = "preamble line\r\n" +
                     Part("form-data; name=\"content\"", "hello\r\nworld") +
                     Part("form-data; name=\"content\"", "second value ignored") +
                     Part("form-data; name=\"empty\"", "") +
                     Part("form-data; name=\"blank name file\"; filename=\"\"", "a value after all") +
                     Part("attachment; name=\"skipped\"", "x") +
                     Part("form-data; name=\"screenshot\"; filename=\"shot.jpg\"", png,
                          "Content-Type: image/jpeg\r\n") +
                     Part("form-data; name=\"screenshot\"; filename=\"second.png\"", "zz") +
                     Part("form-data; name=\"encoded\"; filename*=UTF-8''%E5%9B%BE.png", "img") +
                     "--XyZ-- \r\nepilogue";
  // The type and parameter names are matched without regard to case, the quoted boundary is
  // unquoted, and the extra charset parameter is ignored.
  auto r = ParseMultipart("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& f = r.value();
  // The first "content" value wins over the second, and its inner CRLF is kept because only the
  // CRLF before a delimiter is dropped.
  EXPECT_EQ(f.Value("content"), "hello\r\nworld");
  EXPECT_EQ(f.Value("empty"), "");
  // filename="" does not make a file, so this part is stored as a text value.
  EXPECT_EQ(f.Value("blank name file"), "a value after all");
  // An "attachment" disposition is not form-data, so the part is skipped.
  EXPECT_EQ(f.Value("skipped"), "");
  EXPECT_EQ(f.Value("absent"), "");
  const FormFile* shot = f.File("screenshot");
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->filename, "shot.jpg");
  EXPECT_EQ(shot->content_type, "image/jpeg");
  EXPECT_EQ(shot->data, png);
  // File only looks at file parts, so a text field of that name gives nullptr.
  EXPECT_EQ(f.File("content"), nullptr);
  // filename* alone makes a file, and its encoded text is left undecoded.
  ASSERT_NE(f.File("encoded"), nullptr);
  EXPECT_EQ(f.File("encoded")->data, "img");
}

TEST(ParseMultipart, EmptyFilePartAndBareLineFeeds) {
  // The close delimiter has no final newline; this still parses because the delimiter is found by
  // search, and the empty content gives a zero-length view.
  auto r = ParseMultipart(kType, Part("form-data; name=\"f\"; filename=\"a.png\"", "") + "--XyZ--");
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->File("f"), nullptr);
  EXPECT_EQ(r->File("f")->data.size(), 0u);

  // The preamble's bare LF makes the delimiter "\n--XyZ". In part b, only the last '\n' belongs to
  // that delimiter, so the content keeps "w\r\n".
  r = ParseMultipart(kType, "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ\n"
                            "Content-Disposition: form-data; name=\"b\"\n\nw\r\n\n--XyZ--\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Value("a"), "v");
  EXPECT_EQ(r->Value("b"), "w\r\n");
}

TEST(ParseMultipart, EnforcesPartLimit) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += Part("form-data; name=\"p\"", "x");
  body += "--XyZ--\r\n";
  // Exactly five parts pass at a limit of five; at four, the fifth part trips the counter.
  EXPECT_TRUE(ParseMultipart(kType, body, {.max_parts = 5}).ok());
  EXPECT_FALSE(ParseMultipart(kType, body, {.max_parts = 4}).ok());
}

}  // namespace
}  // namespace pkg::httpx
