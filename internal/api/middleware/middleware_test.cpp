// Global steps: gzip conditions, request-log levels and fields, the failure guard.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "internal/api/console.h"
#include "internal/api/middleware/gzip.h"
#include "internal/api/middleware/recovery.h"
#include "internal/api/router.h"
#include "internal/api/testing/exchange.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

using pkg::httpx::Context;
using testing::Exchange;
using testing::Gunzip;

const std::string kPayload(300, 'a');

// A console asset; the web build hashes the names.
std::string ConsoleAsset() {
  for (std::string_view n : console::Names()) {
    if (n.rfind("assets/", 0) == 0) return "/" + std::string(n);
  }
  return "/assets/missing";
}

std::shared_ptr<Engine> GzipEngine() {
  auto e = NewEngine("info", [](auto, auto, const auto&) {});
  auto ok = [](Context& c) { c.Write(200, "text/plain", kPayload); };
  for (std::string p : {"/text", "/img.png", "/img.gif", "/img.jpeg", "/img.jpg", "/img.PNG", "/x.png/y",
                        "/archive.tar.gz"}) {
    e->Handle("GET", p, {ok});
  }
  e->Handle("GET", "/401", {[](Context& c) { pkg::response::Unauthorized(c, kPayload); }});
  e->Handle("GET", "/500", {[](Context& c) { pkg::response::InternalError(c, kPayload); }});
  e->Handle("GET", "/empty", {[](Context& c) { c.Write(200, "text/plain", ""); }});
  return e;
}

TEST(Gzip, Conditions) {
  struct Case {
    std::string target;
    testing::HeaderList headers;
    bool compressed;
  };
  const testing::HeaderList gz = {{"Accept-Encoding", "gzip, deflate, br"}};
  const Case cases[] = {
      {"/text", gz, true},
      {"/text", {}, false},
      {"/text", {{"Accept-Encoding", "deflate"}}, false},
      {"/text", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false},
      {"/text", {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive"}}, true},
      {"/img.png", gz, false},
      {"/img.gif", gz, false},
      {"/img.jpeg", gz, false},
      {"/img.jpg", gz, false},
      {"/img.PNG", gz, true},
      {"/x.png/y", gz, true},
      {"/archive.tar.gz", gz, true},
      {"/401", gz, false},
      {"/500", gz, false},
      {"/empty", gz, false},
      {ConsoleAsset(), gz, true},
      {"/some/console/page", gz, true},
  };
  auto e = GzipEngine();
  for (const auto& c : cases) {
    auto res = Exchange(*e, "GET", c.target, c.headers);
    bool has_ce = res.headers.Get("Content-Encoding") == std::optional<std::string_view>("gzip");
    EXPECT_EQ(has_ce, c.compressed) << c.target;
    EXPECT_EQ(res.headers.Get("Vary") == std::optional<std::string_view>("Accept-Encoding"), c.compressed)
        << c.target;
    if (c.compressed) {
      EXPECT_FALSE(Gunzip(res.body).empty()) << c.target;
    } else {
      EXPECT_EQ(Gunzip(res.body), "") << c.target << ": sent as written";
    }
  }
  auto res = Exchange(*e, "GET", "/text", gz);
  EXPECT_EQ(Gunzip(res.body), kPayload);
  res = Exchange(*e, "GET", "/401", gz);
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find(R"("code":401001)"), std::string::npos);
  const std::string asset = ConsoleAsset();
  res = Exchange(*e, "GET", asset, gz);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Gunzip(res.body), std::string(*console::Find(asset.substr(1))));
  // A byte range counts uncompressed bytes: partial content goes out as is.
  res = Exchange(*e, "GET", asset, {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_FALSE(res.headers.Get("Content-Encoding"));
  EXPECT_EQ(res.body, std::string(console::Find(asset.substr(1))->substr(0, 4)));
}

struct Entry {
  pkg::logger::Level level;
  std::string message;
  std::vector<pkg::logger::Field> fields;
};

TEST(RequestLog, LevelRules) {
  using L = pkg::logger::Level;
  struct Case {
    std::string level_name;
    int status;  // 0: the handler writes nothing
    std::vector<L> want;
  };
  const Case cases[] = {
      {"info", 200, {}},       {"info", 429, {L::kWarn}}, {"info", 400, {L::kWarn}},
      {"info", 500, {L::kError}}, {"info", 503, {L::kError}}, {"debug", 200, {L::kDebug}},
      {"debug", 0, {L::kDebug}},  {"debug", 404, {L::kWarn}}, {"DEBUG", 200, {}},
      {"warn", 301, {}},        {"error", 401, {L::kWarn}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    auto e = NewEngine(c.level_name, [&](L level, std::string_view msg, const auto& fields) {
      entries.push_back({level, std::string(msg), fields});
    });
    int status = c.status;
    e->Handle("GET", "/x", {[status](Context& ctx) {
                if (status != 0) ctx.Write(status, "text/plain", "x");
              }});
    Exchange(*e, "GET", "/x");
    std::vector<L> got;
    for (const auto& en : entries) got.push_back(en.level);
    EXPECT_EQ(got, c.want) << c.level_name << " " << c.status;
  }
}

TEST(RequestLog, Fields) {
  std::vector<Entry> entries;
  auto e = NewEngine("info", [&](auto level, std::string_view msg, const auto& fields) {
    entries.push_back({level, std::string(msg), fields});
  });
  e->Handle("GET", "/api/v1/x", {[](Context& ctx) { pkg::response::Error(ctx, 429, 429001, "rate limit exceeded"); }});
  // A page the console answers with its index is logged under the path as requested.
  Exchange(*e, "GET", "/api/v1/x?a=%20b&c");
  Exchange(*e, "GET", "/no/such/page?z=1", {{"Range", "bytes=99999-"}});
  ASSERT_EQ(entries.size(), 2u);
  const std::vector<std::string> keys = {"status", "method", "path", "query", "latency", "ip"};
  for (const auto& en : entries) {
    EXPECT_EQ(en.message, "HTTP request");
    ASSERT_EQ(en.fields.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(en.fields[i].key, keys[i]);
    EXPECT_TRUE(std::holds_alternative<std::chrono::nanoseconds>(en.fields[4].value));
    EXPECT_EQ(std::get<std::string>(en.fields[5].value), "192.0.2.1");
  }
  EXPECT_EQ(std::get<int64_t>(entries[0].fields[0].value), 429);
  EXPECT_EQ(std::get<std::string>(entries[0].fields[1].value), "GET");
  EXPECT_EQ(std::get<std::string>(entries[0].fields[2].value), "/api/v1/x");
  EXPECT_EQ(std::get<std::string>(entries[0].fields[3].value), "a=%20b&c");
  EXPECT_EQ(std::get<int64_t>(entries[1].fields[0].value), 416);
  EXPECT_EQ(std::get<std::string>(entries[1].fields[2].value), "/no/such/page");
}

// A failing route answers many requests alike: their error entries are told apart by route and
// status, not by query, latency or address.
TEST(RequestLog, ServerErrorsRepeatPerRouteNotPerQuery) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(pkg::logger::Init("info").ok());
  pkg::logger::SetRepeatWindow(std::chrono::hours(1));
  auto e = NewEngine("info");
  for (std::string path : {"/a", "/b"}) {
    e->Handle("GET", path, {[](Context& ctx) { pkg::response::InternalError(ctx, "store failed"); }});
  }
  for (int i = 0; i < 5; ++i) Exchange(*e, "GET", "/a?page=" + std::to_string(i));
  Exchange(*e, "GET", "/b?page=0");
  pkg::logger::Sync();
  const std::string out = ::testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = out.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  const std::string route = "HTTP request\t{\"status\": 500, \"method\": \"GET\", \"path\": ";
  EXPECT_EQ(count("\tERROR\t" + route + "\"/a\", \"query\": \"page=0\""), 1u) << out;
  EXPECT_EQ(count("\tERROR\t" + route + "\"/b\""), 1u) << out;
  EXPECT_EQ(count("\tERROR\trepeated: " + route + "\"/a\", \"suppressed\": 4, \"since\": "), 1u) << out;
  EXPECT_EQ(count("\tERROR\t"), 3u) << out;
}

TEST(FailureGuard, ThrowingHandler) {
  std::vector<Entry> entries;
  auto e = NewEngine("info", [&](auto level, std::string_view msg, const auto& fields) {
    entries.push_back({level, std::string(msg), fields});
  });
  e->Handle("GET", "/api/v1/boom", {[](Context& ctx) {
              ctx.Write(200, "text/plain", "half-written");
              throw std::runtime_error("index out of range");
            }});
  e->Handle("GET", "/gone", {[](Context&) { throw std::runtime_error("write tcp: Broken pipe"); }});
  e->Handle("GET", "/reset", {[](Context&) { throw std::runtime_error("read: connection reset by peer"); }});
  e->Handle("GET", "/odd", {[](Context&) { throw 42; }});

  ::testing::internal::CaptureStderr();
  auto res = Exchange(*e, "GET", "/api/v1/boom", {{"Accept-Encoding", "gzip"}});
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.abandon);
  EXPECT_FALSE(res.headers.Get("Content-Type"));
  EXPECT_FALSE(res.headers.Get("Content-Encoding"));
  EXPECT_FALSE(res.headers.Get("Vary"));
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(report.find("index out of range"), std::string::npos) << report;
  EXPECT_NE(report.find(" 0# "), std::string::npos) << "a call stack: " << report;
  // Frames named, with the offsets that scripts/symbolize.py resolves.
  EXPECT_TRUE(std::regex_search(
      report, std::regex("\n 0# [^\n]+\\+0x[0-9a-f]+ in unit_tests \\[0x[0-9a-f]+ / offset 0x[0-9a-f]+\\]\n")))
      << report;
  EXPECT_NE(report.find("internal::api::middleware::Recovery("), std::string::npos) << report;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, pkg::logger::Level::kError);
  EXPECT_EQ(std::get<int64_t>(entries[0].fields[0].value), 500);

  for (std::string path : {"/gone", "/reset"}) {
    ::testing::internal::CaptureStderr();
    res = Exchange(*e, "GET", path);
    report = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(res.abandon) << path << ": no reply";
    EXPECT_EQ(report.find(" 0# "), std::string::npos) << path << ": no call stack: " << report;
  }

  ::testing::internal::CaptureStderr();
  res = Exchange(*e, "GET", "/odd");
  report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(report.find("unknown exception"), std::string::npos);

  // The process goes on serving.
  EXPECT_EQ(Exchange(*e, "GET", ConsoleAsset()).status, 200);
}

}  // namespace
}  // namespace internal::api
