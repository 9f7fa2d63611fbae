// A server with only the frame (global steps, /health, console files) for load measurements.
// Usage: bench_frame_server PORT [IO_THREADS] [WORKERS] [raw]; stops on SIGINT or SIGTERM.
// With "raw" every request gets {"status":"ok"} straight from the transport: no router, no steps.
// IDLE_TIMEOUT_S in the environment replaces the idle limit of kept-alive connections.
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/serve.h"
#include "internal/api/router.h"
#include "pkg/httpx/server.h"
#include "pkg/logger/logger.h"

namespace {

class Raw : public pkg::httpx::Handler {
 public:
  pkg::httpx::Plan Route(const pkg::httpx::Request&) const override { return {}; }
  pkg::httpx::Response Serve(const pkg::httpx::Plan&, pkg::httpx::Request) const override {
    pkg::httpx::Response res;
    res.status = 200;
    res.headers.Add("Content-Type", "application/json; charset=utf-8");
    res.body = R"({"status":"ok"})";
    return res;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const sigset_t set = bench::BlockStopSignals();

  (void)pkg::logger::Init("info");
  pkg::httpx::ServerOptions opts;
  opts.port = argc > 1 ? std::atoi(argv[1]) : 0;
  opts.io_threads = argc > 2 ? std::atoi(argv[2]) : 1;
  opts.worker_threads = argc > 3 ? std::atoi(argv[3]) : 16;
  if (const char* idle = std::getenv("IDLE_TIMEOUT_S")) opts.idle_timeout = std::chrono::seconds(std::atoi(idle));
  std::shared_ptr<const pkg::httpx::Handler> handler;
  if (argc > 4 && std::string(argv[4]) == "raw") {
    handler = std::make_shared<Raw>();
  } else {
    handler = internal::api::NewEngine("info");
  }
  pkg::httpx::Server server(opts, handler);
  return bench::ServeUntilSignal(server, set);
}
