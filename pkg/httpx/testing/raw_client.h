// A bare HTTP/1.1 client over a blocking loopback socket, for transport tests.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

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
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  RawConn(const RawConn&) = delete;

  bool Connect(int port, const std::string& host = "127.0.0.1");
  bool Send(const std::string& data);
  // One response with a Content-Length body (none after HEAD: `head_request`); nullopt on
  // timeout or a closed socket.
  std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  bool head_request = false);
  // True when the server closed the connection (EOF) within `timeout`.
  bool PeerClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  bool Fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<RawResponse> Fetch(int port, const std::string& request);

}  // namespace pkg::httpx::testing
