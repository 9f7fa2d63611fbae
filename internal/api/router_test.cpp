// Routing: matching, parameters, trailing-slash redirects, OPTIONS, fall-through to the console,
// and the cache and cross-origin headers of each path's replies.
#include "internal/api/router.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/api/testing/exchange.h"
#include "pkg/response/response.h"

namespace internal::api {
namespace {

using testing::Exchange;

// Answers with its own name and the :id parameter, so a test sees which route ran.
HandlerFunc Named(std::string name) {
  // Captures `name` by value, so each route keeps its own copy. Param("id") is "" on routes
  // without :id, and RouteOf then leaves the parentheses out.
  return [name](pkg::httpx::Context& ctx) {
    pkg::response::Success(ctx, pkg::response::Json{{"route", name}, {"id", ctx.Param("id")}});
  };
}

// The sink counts every request-log entry, so a case can tell whether the global steps ran. It
// captures `this`, so a Fixture is used where it was built and never copied.
struct Fixture {
  int log_entries = 0;
  std::shared_ptr<Engine> engine;
  Fixture() {
    engine = NewEngine("debug", [this](auto, auto, const auto&) { ++log_entries; });
    // The list, item, screenshot and status routes share a prefix. The Table cases use them to
    // check that matching picks by segment count and method: only PUT reaches the status route.
    engine->Handle("POST", "/admin/api/admins", {Named("create")});
    engine->Handle("GET", "/admin/api/feedbacks", {Named("list")});
    engine->Handle("GET", "/admin/api/feedbacks/:id", {Named("get")});
    engine->Handle("GET", "/admin/api/feedbacks/:id/screenshot", {Named("shot")});
    engine->Handle("PUT", "/admin/api/feedbacks/:id/status", {Named("status")});
    engine->Handle("POST", "/api/v1/events", {Named("events")});
  }
};

// Parsing with exceptions off gives a discarded value on non-JSON bodies such as the console's
// HTML. Example: {"data":{"route":"get","id":"42"}} gives "get(42)", and an empty id gives just
// "get".
std::string RouteOf(const pkg::httpx::Response& res) {
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.contains("data")) return "";
  std::string id = body["data"]["id"];
  return body["data"]["route"].get<std::string>() + (id.empty() ? "" : "(" + id + ")");
}

// Fixes the routing rules as seen from outside. A percent-encoded id is decoded before it reaches
// the handler ("%34%32" reads as "42"). An encoded slash or an empty segment does not match :id
// and falls through to the console.
TEST(Router, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string route;     // the route that answered; "console" for index.html, "health" the frame's
    std::string location;  // for redirects
  };
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"GET", "/admin/api/feedbacks/42", 200, "get(42)", ""},
      {"GET", "/admin/api/feedbacks/%34%32", 200, "get(42)", ""},
      {"GET", "/admin/api/feedbacks/a%20b/screenshot", 200, "shot(a b)", ""},
      {"PUT", "/admin/api/feedbacks/7/status", 200, "status(7)", ""},
      // Trailing slash: 301 for GET, 307 otherwise, query kept.
      {"GET", "/admin/api/feedbacks/", 301, "", "/admin/api/feedbacks"},
      {"GET", "/admin/api/feedbacks/?page=2&q=%20", 301, "", "/admin/api/feedbacks?page=2&q=%20"},
      {"POST", "/admin/api/admins/", 307, "", "/admin/api/admins"},
      {"GET", "/health/", 301, "", "/health"},
      {"PUT", "/admin/api/feedbacks/7/status/", 307, "", "/admin/api/feedbacks/7/status"},
      // Everything else falls through to the console: no 404, no 405.
      {"GET", "/api/v1/events", 200, "console", ""},
      {"DELETE", "/admin/api/feedbacks/", 200, "console", ""},
      {"GET", "/admin/api/unknown", 200, "console", ""},
      {"POST", "/api/v1/unknown", 200, "console", ""},
      {"GET", "/Admin/api/feedbacks", 200, "console", ""},
      {"GET", "/admin/api/feedbacks/4%2F2", 200, "console", ""},
      {"GET", "/admin/api/feedbacks//screenshot", 200, "console", ""},
      {"HEAD", "/health", 200, "console", ""},
      // OPTIONS never reaches a route: 204 on any path (allowing anything only for the client API).
      {"OPTIONS", "/admin/api/admins", 204, "", ""},
      {"OPTIONS", "/admin/api/feedbacks/", 204, "", ""},
      {"OPTIONS", "/anything/at/all", 204, "", ""},
      {"OPTIONS", "/api/v1/events", 204, "", ""},
  };
  // Each case gets a fresh Fixture, so log_entries counts only this one request.
  for (const auto& c : cases) {
    Fixture f;
    auto res = Exchange(*f.engine, c.method, c.target);
    std::string label = c.method + " " + c.target;
    EXPECT_EQ(res.status, c.status) << label;
    // A redirect carries no CORS header and leaves no log entry. Both are checked because they
    // show that the router answers it before any global step runs.
    bool redirect = c.status == 301 || c.status == 307;
    if (redirect) {
      EXPECT_EQ(res.headers.Get("Location"), c.location) << label;
      EXPECT_FALSE(res.headers.Get("Access-Control-Allow-Origin")) << label << ": before global steps";
      EXPECT_EQ(f.log_entries, 0) << label << ": before global steps";
      continue;
    }
    // Every other reply is logged exactly once, including OPTIONS and the console.
    EXPECT_EQ(f.log_entries, 1) << label;
    // rfind at position 0 is a prefix test. None of these cases is the bare "/api/v1", so the
    // trailing slash in the prefix changes nothing here.
    const bool client_api = c.target.rfind("/api/v1/", 0) == 0;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin").has_value(), client_api) << label;
    if (client_api) {
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*") << label;
    }
    // Console pages under the admin API prefix take no-store from the Finish step. Elsewhere the
    // console's own no-cache stands.
    if (c.route == "console") {
      EXPECT_EQ(res.headers.Get("Cache-Control"), c.target.rfind("/admin/api/", 0) == 0 ? "no-store" : "no-cache")
          << label;
      EXPECT_NE(res.body.find("<html"), std::string::npos) << label;
    } else if (c.route == "health") {
      EXPECT_EQ(res.body, R"({"status":"ok"})") << label;
    } else if (c.status == 204) {
      EXPECT_EQ(res.body, "") << label;
      if (client_api) {
        EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_EQ(res.headers.Get("Access-Control-Max-Age"), "86400");
      }
    } else {
      // Only real routes answer with the JSON envelope that RouteOf reads.
      EXPECT_EQ(RouteOf(res), c.route) << label;
    }
  }
}

// Which replies a cache may keep and which another origin may read, whatever answered them: the
// route, a guard, the failure guard, a redirect or the console.
TEST(Router, CacheAndCrossOriginHeadersByPath) {
  // The sink discards entries. This test looks only at headers.
  auto e = NewEngine("info", [](auto, auto, const auto&) {});
  // The route sets its own Cache-Control, yet its case expects no-store. The Finish step therefore
  // replaces a route's header under the admin API.
  e->Handle("GET", "/admin/api/feedbacks/:id/screenshot", {[](pkg::httpx::Context& ctx) {
              ctx.res().headers.Set("Cache-Control", "private, max-age=3600");  // a route's own choice
              ctx.Write(200, "image/png", "png");
            }});
  // Fail with kForbidden yields 403. The no-store case for it shows that a reply ending in an
  // abort still passes through the Finish step.
  e->Handle("GET", "/admin/api/admins", {[](pkg::httpx::Context& ctx) {
              pkg::response::Fail(ctx, pkg::errors::Error::New(pkg::errors::Kind::kForbidden, "权限不足"), "x");
              ctx.Abort();
            }});
  // The failure guard turns the exception into a 500, and that reply still gets no-store.
  e->Handle("GET", "/admin/api/boom", {[](pkg::httpx::Context&) { throw std::runtime_error("boom"); }});
  e->Handle("POST", "/api/v1/events", {Named("events")});
  // "/api/v10" starts with the characters "/api/v1" but lies outside it, so its case expects no
  // CORS headers. The bare "/api/v1" under OPTIONS does get them.
  e->Handle("GET", "/api/v10", {Named("not the client API")});
  struct Case {
    std::string method, target;
    int status;
    const char* cache_control;  // "" none
    bool cors;
  };
  const Case cases[] = {
      {"GET", "/admin/api/feedbacks/7/screenshot", 200, "no-store", false},
      {"GET", "/admin/api/admins", 403, "no-store", false},
      {"GET", "/admin/api/boom", 500, "no-store", false},
      {"GET", "/admin/api/admins/", 301, "no-store", false},        // the router's redirect
      {"GET", "/admin/api/no-such-route", 200, "no-store", false},  // the console's index.html
      {"OPTIONS", "/admin/api/admins", 204, "no-store", false},
      {"GET", "/admin/apix", 200, "no-cache", false},  // a console page, not the API
      {"GET", "/dashboard", 200, "no-cache", false},
      {"OPTIONS", "/dashboard", 204, "", false},
      {"GET", "/health", 200, "", false},
      {"POST", "/api/v1/events", 200, "", true},
      {"OPTIONS", "/api/v1/events", 204, "", true},
      {"OPTIONS", "/api/v1", 204, "", true},
      {"GET", "/api/v10", 200, "", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target;
    ::testing::internal::CaptureStderr();  // the failure guard's report
    auto res = Exchange(*e, c.method, c.target);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, c.status) << label;
    // value_or("") makes a missing header equal to the "" that cases use for "none".
    EXPECT_EQ(res.headers.Get("Cache-Control").value_or(""), c.cache_control) << label;
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin").value_or(""), c.cors ? "*" : "") << label;
    // The CORS step adds all three allow headers to every client-API reply, the POST as well as
    // the preflight, and to no other.
    for (const char* h : {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age"}) {
      EXPECT_EQ(res.headers.Get(h).has_value(), c.cors) << label << " " << h;
    }
  }
}

// Forgetting to mark a route can only cost a worker hop, never stall the network thread.
TEST(Router, PlanCarriesRouteOptions) {
  // A bare Engine has no global steps and no console. Its unmatched requests therefore have no
  // I/O-free handler, and the case below marks them blocking.
  Engine bare;
  // 256 << 10 is 262144 bytes, the limit read back from the plan at the end.
  bare.Handle("POST", "/api/v1/events", {Named("events")}, {.body_limit = 256 << 10});
  bare.Handle("GET", "/ping", {Named("ping")}, {.io_free = true});
  auto framed = NewEngine("info", [](auto, auto, const auto&) {});
  struct Case {
    const Engine& engine;
    const char* method;
    const char* path;
    // Route indexes follow Handle order within one engine. In the framed engine /health is 0
    // because NewEngine registers it first.
    int route;  // -1: unmatched
    bool blocking;
  } cases[] = {
      {bare, "POST", "/api/v1/events", 0, true},
      {bare, "GET", "/ping", 1, false},
      {bare, "GET", "/somewhere", -1, true},  // no console marked free of I/O
      {*framed, "GET", "/health", 0, false},
      {*framed, "GET", "/somewhere", -1, false},  // the console, from memory
      {*framed, "GET", "/health/", -1, false},    // a redirect
  };
  for (const auto& c : cases) {
    pkg::httpx::Request req;
    req.method = c.method;
    req.path = c.path;
    // Route only plans the request and runs no step, so the plan can be inspected without serving.
    auto plan = c.engine.Route(req);
    EXPECT_EQ(plan.route, c.route) << c.path;
    EXPECT_EQ(plan.blocking, c.blocking) << c.path;
  }
  pkg::httpx::Request req;
  req.method = "POST";
  req.path = "/api/v1/events";
  EXPECT_EQ(bare.Route(req).body_limit, 256u << 10);
}

// With a limit of 8, Exchange flags a body when its size is greater than the limit. The 8-byte
// body passes, while the 9-byte body is dropped and flagged, and the handler answers 413 itself.
TEST(Router, BodyTooLargeReachesHandler) {
  auto e = NewEngine("info", [](auto, auto, const auto&) {});
  e->Handle("POST", "/api/v1/events",
            {[](pkg::httpx::Context& ctx) {
              if (ctx.req().body_too_large) return pkg::response::Error(ctx, 413, 413001, "body exceeds 256KB");
              pkg::response::Success(ctx, ctx.req().body.size());
            }},
            {.body_limit = 8});
  EXPECT_EQ(Exchange(*e, "POST", "/api/v1/events", {}, "12345678").status, 200);
  auto res = Exchange(*e, "POST", "/api/v1/events", {}, "123456789");
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"code":413001,"message":"body exceeds 256KB"})");
}

// No sink is given, so the request log goes to the process logger. This checks that /health works
// with the default arguments.
TEST(Router, HealthOfTheRealRouteTable) {
  auto handler = NewEngine("info");
  auto res = Exchange(*handler, "GET", "/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// Every request lands in exactly one series: its route's pattern (not the path it was given),
// or "unmatched" for the console, redirects and routes added after instrumenting.
TEST(Router, InstrumentedRequestsCountByPatternAndClass) {
  // Instrument runs before /late is added, so /late's request counts as unmatched. Unmatched 2xx
  // is 2 (the console page and /late), 3xx is 1 (the redirect), and the duration count is 3.
  Fixture f;
  pkg::metrics::Registry registry;
  f.engine->Instrument(registry);
  f.engine->Handle("GET", "/late", {Named("late")});
  // Ids 7 and 8 are both counted under the single series of the pattern ":id".
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/admin/api/feedbacks/7"}, {"GET", "/admin/api/feedbacks/8"},
      {"GET", "/admin/api/feedbacks/7/"},  // redirect
      {"GET", "/some/console/page"},       {"GET", "/late"},
      {"POST", "/api/v1/events"},          {"GET", "/health"},
  };
  for (const auto& [method, target] : requests) Exchange(*f.engine, method, target);
  const std::string text = registry.Expose();
  for (const char* line : {
           R"(http_requests_total{method="GET",route="/admin/api/feedbacks/:id",class="2xx"} 2)",
           R"(http_requests_total{method="POST",route="/api/v1/events",class="2xx"} 1)",
           R"(http_requests_total{method="GET",route="/health",class="2xx"} 1)",
           R"(http_requests_total{method="any",route="unmatched",class="2xx"} 2)",
           R"(http_requests_total{method="any",route="unmatched",class="3xx"} 1)",
           R"(http_requests_total{method="PUT",route="/admin/api/feedbacks/:id/status",class="2xx"} 0)",
           R"(http_request_duration_seconds_count{method="GET",route="/admin/api/feedbacks/:id"} 2)",
           R"(http_request_duration_seconds_count{method="any",route="unmatched"} 3)",
       }) {
    // Each expected line must stand whole between newlines, so a count of 2 cannot match 20 and a
    // label set must match exactly. The PUT line with 0 shows that each route known at Instrument
    // time has a series before any request.
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // A route added after Instrument gets no series of its own.
  EXPECT_EQ(text.find("/late"), std::string::npos);
}

// kMaxChain - 3 route handlers, plus the global steps NewEngine adds, make a chain longer than
// kMaxChain. Handle then ends the process with code 2 and "too many handlers".
TEST(RouterDeathTest, TooManyHandlers) {
  EXPECT_EXIT(
      {
        auto e = NewEngine("info");
        e->Handle("GET", "/long", std::vector<HandlerFunc>(kMaxChain - 3, Named("x")));
      },
      ::testing::ExitedWithCode(2), "too many handlers");
}

}  // namespace
}  // namespace internal::api
