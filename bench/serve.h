// Shared by the bench servers: serve until SIGINT or SIGTERM, then stop gracefully.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/httpx/server.h"

namespace bench {

// Call first, before any thread starts, so that every thread inherits the blocked signals.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Listens, prints "listening on PORT", serves until one of `stop` arrives; exit status.
inline int ServeUntilSignal(pkg::httpx::Server& server, const sigset_t& stop) {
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
  sigwait(&stop, &sig);
  auto err = server.Shutdown(std::chrono::seconds(5));
  serving.join();
  return err.ok() ? 0 : 1;
}

}  // namespace bench
