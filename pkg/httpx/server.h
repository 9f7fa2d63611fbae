// The HTTP/1.1 (or HTTPS) server: few network threads for all connections, a worker pool for
// blocking request chains, graceful shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/httpx/handler.h"

namespace pkg::httpx {

struct ServerOptions {
  int64_t port = 0;  // 0: the operating system picks one; outside 0–65535: Listen fails
  // HTTPS only when both are non-empty (PEM files).
  std::string tls_cert;
  std::string tls_key;
  int io_threads = 1;
  int worker_threads = 16;
  std::vector<std::string> trusted_proxies;  // addresses or CIDR ranges
};

// What Serve returns after Shutdown has begun: a normal end, not a failure.
extern const errors::Error ErrServerClosed;
// What Shutdown returns when its deadline passes with requests still running.
extern const errors::Error ErrShutdownDeadline;

class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<const Handler> handler);
  ~Server();  // waits for requests still running on workers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the trusted proxies, loads the certificate and key, binds the port.
  errors::Error Listen();
  int Port() const;  // the bound port, after Listen
  bool TLS() const;  // true when serving HTTPS

  // Serves until Shutdown begins (then ErrServerClosed) or accepting fails (that error).
  errors::Error Serve();

  // Stops accepting, closes idle connections and waits for running requests to end.
  // ErrShutdownDeadline when `deadline` passes first.
  errors::Error Shutdown(std::chrono::milliseconds deadline);

  struct Impl;  // transport state, opaque outside server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::httpx
