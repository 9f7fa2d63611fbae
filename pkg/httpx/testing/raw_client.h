// A bare HTTP/1.1 client over a loopback socket, plain or TLS, for transport tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace pkg::httpx::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; last one wins
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class RawConn {
 public:
  RawConn() = default;
  ~RawConn();
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), ctx_(o.ctx_), ssl_(o.ssl_) {
    o.fd_ = -1;
    o.ctx_ = nullptr;
    o.ssl_ = nullptr;
  }
  RawConn(const RawConn&) = delete;

  bool Connect(int port, const std::string& host = "127.0.0.1");
  // Connects and completes a TLS handshake (the server's certificate is not checked).
  bool ConnectTLS(int port);
  bool Send(const std::string& data);
  // One response with a Content-Length or chunked body (none after HEAD: `head_request`);
  // nullopt on timeout or a closed socket, a chunked body's end included.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  bool head_request = false);
  // Up to `n` bytes as they come, fewer at the timeout or the peer's close.
  std::string ReadBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closed the connection (EOF or reset) within `timeout`.
  bool PeerClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  // Appends what arrives before `until`: >0 bytes, 0 at the deadline, -1 when closed.
  int Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// One request on a fresh connection.
std::optional<RawResponse> Fetch(int port, const std::string& request);

}  // namespace pkg::httpx::testing
