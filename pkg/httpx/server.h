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

  // Slow peers: a connection is closed when a limit passes while it waits on the peer (never
  // while its request runs or its reply is written). Zero turns a limit off.
  // From accept (after the handshake with TLS), or from a later request's first byte, to a
  // complete request head.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // t into a body, at least (t - body_grace) x body_min_rate bytes must have arrived.
  int64_t body_min_rate = 1024;  // bytes per second
  std::chrono::milliseconds body_grace{std::chrono::seconds(20)};
  // Connections kept open before the longest-idle ones are closed to admit new ones. 0: the
  // soft file limit less a reserve for database, Redis and file descriptors.
  int64_t max_connections = 0;

  // Overload. Requests waiting for a worker: one that finds the queue full is answered 503 at
  // once. 0 or less: 2 per worker thread (a queued request waits about two chains at most).
  int64_t max_queued_requests = 0;
  // Request-body bytes held in memory at once over all connections, from the head that declares
  // them (chunked bodies: as they arrive) until the reply is written or the connection closes. A
  // body that would pass it is answered 503 before it is read. Bodies over 1 MiB may fill only
  // three quarters of it. 0 or less: no cap.
  int64_t max_body_memory = 64 << 20;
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

  // Figures for the operational metrics; callable from any thread.
  struct Stats {
    int64_t open_connections = 0;
    uint64_t refused_queue_full = 0;   // answered 503: the worker queue was full
    uint64_t refused_body_memory = 0;  // answered 503: the request-body memory cap was reached
  };
  Stats GetStats() const;

  struct Impl;  // transport state, opaque outside server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::httpx
