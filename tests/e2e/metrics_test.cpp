// GET /metrics on the real executable: off by default, guarded by its token, parsed by
// Prometheus' own parser, and its counters follow the requests served.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using tests::support::HttpExchange;
using tests::support::Process;
using tests::support::ServerProcessTest;

// Also in tests/support/log-secrets.txt: no process output may hold it.
const std::string kToken = "e2e-metrics-token-7c41d9a2";

// Builds a Connection: close request. Each header in headers must end with CRLF, and
// Content-Length comes from the body size, 0 for a GET without body.
std::string Request(const std::string& method, const std::string& path, const std::string& headers,
                    const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything after the first blank line, or an empty string when the reply has no header end.
std::string BodyOf(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Text up to the first CRLF. With no CRLF, find gives npos and the whole reply comes back.
std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Families' types ("# TYPE name type") and samples ("name{labels} value") as the parser read them.
struct Scrape {
  // Keyed by family name as in "# TYPE", e.g. "http_requests" → "counter".
  std::map<std::string, std::string> types;
  // Keyed by the full sample text before the value, labels included, e.g.
  // R"(http_requests_total{class="4xx",method="GET",route="/metrics"})".
  std::map<std::string, double> samples;
  // -1 marks a missing sample. The values checked are never negative, so callers can tell absence
  // apart from 0.
  double operator[](const std::string& sample) const {
    auto it = samples.find(sample);
    return it == samples.end() ? -1 : it->second;
  }
};

// Writes the exposition text to a temp file and runs parse_metrics.py on it with python3. The
// script's stdout is then read back line by line, and a non-zero exit fails the test while still
// returning the lines it printed.
Scrape Parse(const std::string& text) {
  const std::string file = tests::support::WriteTempFile("metrics.txt", text);
  Process py({.args = {std::string(SOURCE_DIR) + "/tests/e2e/parse_metrics.py", file},
              .binary = "/usr/bin/python3"});
  const auto code = py.Wait(30s);
  EXPECT_EQ(code, 0) << py.Stderr() << "\n" << text;
  Scrape s;
  std::istringstream in(py.Stdout());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      // For "# TYPE http_requests counter", offset 7 skips "# TYPE ", sp lands on the space after
      // the name, and types["http_requests"] = "counter".
      const size_t sp = line.find(' ', 7);
      s.types[line.substr(7, sp - 7)] = line.substr(sp + 1);
    } else if (const size_t sp = line.rfind(' '); sp != std::string::npos) {
      s.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  return s;
}

// Creates the admin that the metrics test signs in as.
const std::string kAdmin = "init_admin:\n  name: root\n  phone: \"13900000000\"\n  password: \"Secret123\"\n";
const std::string kIngest = "ingest:\n  app_key: e2e-metrics-app-key\n";

class MetricsEndpointTest : public ServerProcessTest {
 protected:
  // One authorized scrape. It checks the 200 status and the text exposition content type, then
  // returns the body for Parse.
  std::string Scraped() {
    const std::string reply =
        HttpExchange(port(), Request("GET", "/metrics", "Authorization: Bearer " + kToken + "\r\n"));
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
        << reply;
    return BodyOf(reply);
  }
};

// Without a metrics section, /metrics is just an unknown path: same status and body as any other,
// even with a valid token, and no counters in it.
TEST_F(MetricsEndpointTest, OffByDefaultIsServedLikeAnyUnknownPath) {
  auto p = Start(WriteConfig("", kAdmin));
  ASSERT_TRUE(p);
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string metrics = HttpExchange(port(), Request("GET", "/metrics", auth));
  const std::string unknown = HttpExchange(port(), Request("GET", "/no-such-page", auth));
  EXPECT_EQ(StatusLine(metrics), StatusLine(unknown));
  EXPECT_EQ(BodyOf(metrics), BodyOf(unknown));
  EXPECT_EQ(BodyOf(metrics).find("http_requests_total"), std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
}

// Both configs must stop start-up with exit 1 and exactly one stdout line: enabled with no token,
// and with an 11-character token, under the 16-character minimum.
TEST_F(MetricsEndpointTest, EnabledWithoutALongTokenDoesNotStart) {
  for (const std::string& metrics : {std::string("metrics:\n  enabled: true\n"),
                                     std::string("metrics:\n  enabled: true\n  token: short-token\n")}) {
    Process p({.args = {"-config", WriteConfig("", kAdmin + metrics)}});
    EXPECT_EQ(p.Wait(15s), 1) << metrics;
    EXPECT_EQ(p.Stdout(),
              "load config failed: metrics.enabled needs metrics.token (or METRICS_TOKEN) of at "
              "least 16 characters\n");
  }
}

// METRICS_TOKEN comes from the environment. Debug logging is on so that each request is logged,
// which the token check at the end relies on.
TEST_F(MetricsEndpointTest, TokenGuardsAndCountersFollowRequests) {
  // The token comes from the environment, as a deployment would give it.
  auto p = Start(WriteConfig("  port: " + std::to_string(port()) + "\n  log_level: debug\n",
                             kAdmin + kIngest + "metrics:\n  enabled: true\n"),
                 {.env = {{"METRICS_TOKEN", kToken}}});
  ASSERT_TRUE(p);

  struct Refused {
    std::string headers;
    std::string body;
  };
  // Five refusals: no header, no Bearer scheme, one extra character, one missing character, and an
  // empty bearer value. Each gives 401 with code 401001.
  const Refused refused[] = {
      {"", R"({"code":401001,"message":"missing authorization header"})"},
      {"Authorization: " + kToken + "\r\n", R"({"code":401001,"message":"invalid authorization format"})"},
      {"Authorization: Bearer " + kToken + "x\r\n", R"({"code":401001,"message":"invalid token"})"},
      {"Authorization: Bearer " + kToken.substr(1) + "\r\n", R"({"code":401001,"message":"invalid token"})"},
      {"Authorization: Bearer \r\n", R"({"code":401001,"message":"invalid authorization format"})"},
  };
  for (const auto& r : refused) {
    const std::string reply = HttpExchange(port(), Request("GET", "/metrics", r.headers));
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized") << r.headers;
    EXPECT_EQ(BodyOf(reply), r.body) << r.headers;
  }

  // Baseline scrape. Counters are compared as differences to it, so anything the server counted
  // during start-up cancels out.
  const Scrape before = Parse(Scraped());
  for (const auto& [family, type] : std::map<std::string, std::string>{
           {"http_requests", "counter"}, {"http_request_duration_seconds", "histogram"},
           {"ingest_events_stored", "counter"}, {"ingest_heartbeats_stored", "counter"},
           {"feedback_stored", "counter"}, {"ingest_refusals", "counter"},
           {"mysql_pool_connections_in_use", "gauge"}, {"mysql_pool_waits", "counter"},
           {"mysql_pool_wait_timeouts", "counter"}, {"mysql_statement_timeouts", "counter"},
           {"mysql_node_switches", "counter"},
           {"mysql_conflict_retries", "counter"},
           {"executor_tasks_queued", "counter"}, {"executor_tasks_inline", "counter"},
           {"redis_errors", "counter"}, {"job_run_duration_seconds", "histogram"},
           {"job_runs", "counter"}, {"process_resident_memory_bytes", "gauge"},
           {"http_open_connections", "gauge"}, {"http_overload_refusals", "counter"}}) {
    // Families are named without the _total suffix, as the parser reports them. "missing" makes an
    // absent family fail with a readable value.
    EXPECT_EQ(before.types.count(family) ? before.types.at(family) : "missing", type) << family;
  }
  EXPECT_GT(before["process_resident_memory_bytes{}"], 1e6);
  // The scrape's own connection is open while it is served, so the gauge is at least 1.
  EXPECT_GE(before["http_open_connections{}"], 1);  // the scrape's own
  // Background jobs may hold a connection while the scrape runs.
  for (const std::string pool : {"admin", "game", "dashboard"}) {
    const double in_use = before["mysql_pool_connections_in_use{pool=\"" + pool + "\"}"];
    EXPECT_GE(in_use, 0) << pool;
    // A pool can never have more connections in use than it has open.
    EXPECT_LE(in_use, before["mysql_pool_connections_open{pool=\"" + pool + "\"}"]) << pool;
    EXPECT_EQ(before["mysql_statement_timeouts_total{pool=\"" + pool + "\"}"], 0) << pool;
    EXPECT_EQ(before["mysql_node_switches_total{pool=\"" + pool + "\"}"], 0) << pool;
  }
  EXPECT_EQ(before["redis_errors_total{}"], 0);
  // Exactly the five refused requests above are counted under 4xx for GET /metrics.
  EXPECT_EQ(before[R"(http_requests_total{class="4xx",method="GET",route="/metrics"})"], 5);

  // An ingest batch of two events, a heartbeat, a batch without the key, an admin call.
  const std::string key = "X-App-Key: e2e-metrics-app-key\r\nContent-Type: application/json\r\n";
  // The body must report both events accepted.
  EXPECT_NE(BodyOf(HttpExchange(port(), Request("POST", "/api/v1/events", key,
                                                R"({"device_id":"m-1","events":[{"name":"a"},{"name":"b"}]})")))
                .find(R"("accepted":2)"),
            std::string::npos);
  EXPECT_EQ(BodyOf(HttpExchange(port(), Request("POST", "/api/v1/heartbeat", key, R"({"device_id":"m-1"})"))),
            R"({"code":0,"message":"success"})");
  // Without X-App-Key the batch is refused; this counts once under reason bad_app_key.
  EXPECT_EQ(BodyOf(HttpExchange(port(), Request("POST", "/api/v1/events", "Content-Type: application/json\r\n",
                                                R"({"device_id":"m-1","events":[]})"))),
            R"({"code":401001,"message":"invalid app key"})");
  const auto login = nlohmann::json::parse(BodyOf(HttpExchange(
      port(), Request("POST", "/admin/api/auth/login", "Content-Type: application/json\r\n",
                      R"({"phone":"13900000000","password":"Secret123"})"))));
  ASSERT_EQ(login.value("code", -1), 0) << login.dump();
  const std::string admin = "Authorization: Bearer " + login["data"]["token"].get<std::string>() + "\r\n";
  EXPECT_EQ(StatusLine(HttpExchange(port(), Request("GET", "/admin/api/sys-config", admin))), "HTTP/1.1 200 OK");

  // The first scrape and every request since it are now counted.
  const Scrape after = Parse(Scraped());
  // Expected deltas. The bucket le="+Inf" counts both POSTs to /api/v1/events (the accepted one
  // and the refused one), hence 2, and the first scrape adds one 2xx GET /metrics.
  const std::pair<std::string, double> moved[] = {
      {"ingest_events_stored_total{}", 2},
      {"ingest_heartbeats_stored_total{}", 1},
      {R"(ingest_refusals_total{reason="bad_app_key",route="/api/v1/events"})", 1},
      {R"(ingest_refusals_total{reason="rate_limited",route="/api/v1/events"})", 0},
      {R"(http_requests_total{class="2xx",method="POST",route="/api/v1/events"})", 1},
      {R"(http_requests_total{class="4xx",method="POST",route="/api/v1/events"})", 1},
      {R"(http_requests_total{class="2xx",method="POST",route="/api/v1/heartbeat"})", 1},
      {R"(http_requests_total{class="2xx",method="POST",route="/admin/api/auth/login"})", 1},
      {R"(http_requests_total{class="2xx",method="GET",route="/admin/api/sys-config"})", 1},
      {R"(http_request_duration_seconds_count{method="GET",route="/admin/api/sys-config"})", 1},
      {R"(http_request_duration_seconds_bucket{le="+Inf",method="POST",route="/api/v1/events"})", 2},
      {R"(http_requests_total{class="2xx",method="GET",route="/metrics"})", 1},  // the first scrape
      {"feedback_stored_total{}", 0},
      {"redis_errors_total{}", 0},
  };
  for (const auto& [sample, delta] : moved) {
    // Every sample must already exist in the baseline; otherwise before would be -1 and the delta
    // would be off by one.
    ASSERT_GE(before[sample], 0) << sample << " missing";
    EXPECT_EQ(after[sample] - before[sample], delta) << sample;
  }
  // The duration sum only has to have grown above 0; its exact value depends on timing.
  EXPECT_GT(after[R"(http_request_duration_seconds_sum{method="POST",route="/api/v1/events"})"], 0);

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0);
  // Every request above went into the debug request log; the token never did.
  EXPECT_NE(p->Stdout().find("\"path\": \"/metrics\""), std::string::npos) << p->Stdout();
  // Searching for the token without its first character also catches the shortened token sent in a
  // refusal and any full copy of it, in both streams.
  EXPECT_EQ(p->Stdout().find(kToken.substr(1)), std::string::npos);
  EXPECT_EQ(p->Stderr().find(kToken.substr(1)), std::string::npos);
}

}  // namespace
