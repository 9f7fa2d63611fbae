// CPU cost of the router chain per request, without sockets: GET /health and a console asset.
// Usage: bench_router_chain [ITERATIONS=1000000] [metrics]  ("metrics": requests counted and timed)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <string>

#include "internal/api/console.h"
#include "internal/api/router.h"
#include "pkg/httpx/target.h"
#include "pkg/metrics/metrics.h"

namespace {

pkg::httpx::Request MakeRequest(const char* target) {
  pkg::httpx::Request req;
  req.method = "GET";
  pkg::httpx::SplitTarget(target, &req.path, &req.raw_query);
  req.headers.Add("Host", "127.0.0.1:8080");
  req.client_ip = "127.0.0.1";
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  auto handler = internal::api::NewEngine("info");
  pkg::metrics::Registry registry;
  if (argc > 2 && std::string_view(argv[2]) == "metrics") handler->Instrument(registry);
  std::string asset = "/assets/missing";  // the web build hashes the names
  for (std::string_view n : internal::api::console::Names()) {
    if (n.rfind("assets/", 0) == 0) asset = "/" + std::string(n);
  }
  for (const char* target : {"/health", asset.c_str(), "/some/console/page"}) {
    const pkg::httpx::Request proto = MakeRequest(target);
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      pkg::httpx::Request req = proto;
      auto plan = handler->Route(req);
      auto res = handler->Serve(plan, std::move(req));
      bytes += res.body.size();
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-22s %8.0f ns per request (%zu bytes)\n", target, ns / n, bytes / n);
  }
}
