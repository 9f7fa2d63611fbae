// Static-file replies: HTTP dates, preconditions, ranges, and files that cannot be served.
#include "pkg/httpx/static.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pkg::httpx {
namespace {

using std::chrono::seconds;

// The extra 250 ms lies below HTTP-date resolution: kModifiedText, which FormatHTTPDate is tested
// to produce from kModified, names only the whole second, so the cases below show that date
// comparisons ignore the fraction.
const FileTime kModified = FileTime(seconds(1741314615)) + std::chrono::milliseconds(250);
constexpr char kModifiedText[] = "Fri, 07 Mar 2025 02:30:15 GMT";

// Builds a GET for "/x" with the given headers and returns what ServeContent wrote as image/png.
// The default 10-byte body is why every Content-Range total below is "/10".
Response Serve(std::vector<std::pair<std::string, std::string>> headers, std::string data = "0123456789",
               std::optional<FileTime> modified = kModified) {
  Request req;
  req.method = "GET";
  req.path = "/x";
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  // The handler list is empty because ServeContent writes the reply straight into ctx.res().
  Context ctx(std::move(req), std::vector<HandlerFunc>{});
  ServeContent(ctx, "image/png", modified, std::move(data));
  // The response is moved out because ctx is destroyed when this function returns.
  return std::move(ctx.res());
}

TEST(HTTPDate, FormatAndTheThreeParsedForms) {
  EXPECT_EQ(FormatHTTPDate(kModified), kModifiedText);
  // Parsing yields whole seconds, so all three accepted spellings equal this value and not
  // kModified with its 250 ms.
  const FileTime whole = FileTime(seconds(1741314615));
  for (const char* text : {"Fri, 07 Mar 2025 02:30:15 GMT", "Friday, 07-Mar-25 02:30:15 GMT",
                           "Fri Mar  7 02:30:15 2025"}) {
    EXPECT_EQ(ParseHTTPDate(text), whole) << text;
  }
  // Refused inputs are: an empty string, a missing weekday, a zone other than GMT, an impossible
  // day (31 Feb), hour 24, an unknown weekday and a bare number.
  for (const char* text : {"", "07 Mar 2025 02:30:15 GMT", "Fri, 07 Mar 2025 02:30:15 UTC",
                           "Fri, 31 Feb 2025 02:30:15 GMT", "Fri, 07 Mar 2025 24:30:15 GMT",
                           "Xyz, 07 Mar 2025 02:30:15 GMT", "1741314615"}) {
    EXPECT_FALSE(ParseHTTPDate(text).has_value()) << text;
  }
}

// Range arithmetic on the 10-byte body: "bytes=-4" takes the last four bytes, offsets 6 to 9,
// giving "bytes 6-9/10". "bytes=8-100" clamps its end to 9. More than one range falls back to the
// whole file with 200. An If-None-Match other than "*" means If-Modified-Since is not consulted.
TEST(ServeContent, PreconditionsAndRanges) {
  const std::string before = "Fri, 07 Mar 2025 02:30:14 GMT";
  const std::string after = "Fri, 07 Mar 2025 02:30:16 GMT";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;  // "" when absent
  } cases[] = {
      {"plain", {}, 200, "0123456789", ""},
      {"modified since an earlier time", {{"If-Modified-Since", before}}, 200, "0123456789", ""},
      {"not modified since its own second", {{"If-Modified-Since", kModifiedText}}, 304, "", ""},
      {"not modified since later", {{"If-Modified-Since", after}}, 304, "", ""},
      {"unparsable date ignored", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
      {"If-None-Match * wins over the date", {{"If-None-Match", "*"}, {"If-Modified-Since", before}}, 304, "", ""},
      {"If-None-Match other tag skips the date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after}}, 200, "0123456789", ""},
      {"unmodified since later", {{"If-Unmodified-Since", after}}, 200, "0123456789", ""},
      {"modified after If-Unmodified-Since", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"If-Match * passes", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200, "0123456789", ""},
      {"If-Match a tag fails", {{"If-Match", "\"abc\""}}, 412, "", ""},
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"end past the size", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix", {{"Range", "bytes=-4"}}, 206, "6789", "bytes 6-9/10"},
      {"suffix longer than the file", {{"Range", "bytes=-40"}}, 206, "0123456789", "bytes 0-9/10"},
      {"blanks and empty elements", {{"Range", "bytes= , 2-3 "}}, 206, "23", "bytes 2-3/10"},
      {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"start past the end", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"empty suffix", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", {{"Range", "bytes=3-1"}}, 416, "invalid range\n", ""},
      {"other unit", {{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {"If-Range on this version", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206, "01", "bytes 0-1/10"},
      {"If-Range on another version", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, "0123456789", ""},
      {"If-Range with a tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Serve(c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // A missing Content-Range reads as "", which is what the table uses for "absent".
    EXPECT_EQ(res.headers.Get("Content-Range").value_or(""), c.content_range);
    // Content-Type and Accept-Ranges are checked only on 200 and 206, because a 416 body is plain
    // error text.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "image/png");
      EXPECT_EQ(res.headers.Get("Accept-Ranges").value_or(""), "bytes");
    }
    // Last-Modified is expected on 200, 206 and 304 but not on 412 or 416.
    if (c.status < 400) {
      EXPECT_EQ(res.headers.Get("Last-Modified").value_or(""), kModifiedText);
    }
  }
}

// With no modification time, a later If-Modified-Since gives no 304, and If-Range never matches,
// so the Range is dropped and the whole body is sent without Last-Modified.
TEST(ServeContent, WithoutATimeDatesNeverMatch) {
  Response res = Serve({{"If-Modified-Since", "Fri, 07 Mar 2025 02:30:16 GMT"}, {"Range", "bytes=0-0"},
                        {"If-Range", kModifiedText}},
                       "abc", std::nullopt);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abc");
  EXPECT_FALSE(res.headers.Get("Last-Modified").has_value());
}

// Each process gets its own temporary directory (keyed by pid). It holds a "sub" directory so that
// requesting a directory can be tested.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("serve-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "sub");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The request has no path of its own; ServeFile is pointed directly at dir_/name and serves it
  // as image/jpeg.
  Response Get(const std::string& name, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = "GET";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Context ctx(std::move(req), std::vector<HandlerFunc>{});
    ServeFile(ctx, (dir_ / name).string(), "image/jpeg");
    return std::move(ctx.res());
  }
  std::filesystem::path dir_;
};

TEST_F(ServeFileTest, BytesTimeAndTheFailures) {
  // The explicit length of 8 is needed because the bytes include a NUL, where construction from a
  // plain char pointer would stop.
  const std::string bytes("\xFF\xD8\xFF\x00jpeg", 8);
  std::ofstream(dir_ / "a.jpg", std::ios::binary) << bytes;
  // The file's time is set 30 hours back so it cannot coincide with the time the file was written.
  const auto mtime = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);
  std::filesystem::last_write_time(dir_ / "a.jpg", mtime);
  // ServeFile is expected to report the file's time on the system clock, formatted as an HTTP
  // date.
  const FileTime want = std::chrono::file_clock::to_sys(mtime);

  Response ok = Get("a.jpg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, bytes);
  EXPECT_EQ(ok.headers.Get("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(ok.headers.Get("Last-Modified").value_or(""), FormatHTTPDate(want));
  // The formatted date drops any sub-second part of the file time, yet it still yields 304, so
  // whole-second equality counts as unmodified.
  EXPECT_EQ(Get("a.jpg", {{"If-Modified-Since", FormatHTTPDate(want)}}).status, 304);
  Response part = Get("a.jpg", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(part.status, 206);
  // Bytes 1 and 2 of the file are the second and third bytes of the JPEG marker.
  EXPECT_EQ(part.body, "\xD8\xFF");

  // These are a missing file, a directory, and a path that runs through a regular file; all three
  // must look alike as a plain 404 without Last-Modified.
  for (const char* name : {"missing.png", "sub", "a.jpg/x"}) {
    Response r = Get(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, "404 page not found\n") << name;
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.headers.Get("Last-Modified").has_value());
  }
  // A name longer than the file system allows is neither missing nor forbidden.
  Response r = Get(std::string(300, 'n'));
  // The failure gets the generic 500 body, not the 404 reply.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
}

}  // namespace
}  // namespace pkg::httpx
