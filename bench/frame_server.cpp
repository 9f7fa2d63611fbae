// A server with only the frame (global steps, /health, console files) for load measurements.
// Usage: bench_frame_server PORT [IO_THREADS] [WORKERS] [raw]; stops on SIGINT or SIGTERM.
// With "raw" every request gets {"status":"ok"} straight from the transport: no router, no steps.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  (void)pkg::logger::Init("info");
  pkg::httpx::ServerOptions opts;
  opts.port = argc > 1 ? std::atoi(argv[1]) : 0;
  opts.io_threads = argc > 2 ? std::atoi(argv[2]) : 1;
  opts.worker_threads = argc > 3 ? std::atoi(argv[3]) : 16;
  std::shared_ptr<const pkg::httpx::Handler> handler;
  if (argc > 4 && std::string(argv[4]) == "raw") {
    handler = std::make_shared<Raw>();
  } else {
    handler = internal::api::NewRouter({})->Setup("info");
  }
  pkg::httpx::Server server(opts, handler);
  if (auto err = server.Listen(); err.failed()) {
    std::fprintf(stderr, "listen: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("listening on %d\n", server.Port());
  std::fflush(stdout);
  std::thread serving([&] {
    auto err = server.Serve();
    if (!err.Is(pkg::httpx::ErrServerClosed)) {
      std::fprintf(stderr, "serve: %s\n", err.text().c_str());
      std::_Exit(1);
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  auto err = server.Shutdown(std::chrono::seconds(5));
  serving.join();
  return err.ok() ? 0 : 1;
}
