// The test webhook receiver: one thread accepting, one per connection.
#include "tests/support/receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tests::support {

// Binding port 0 picks a free port, which getsockname reads back. The accept thread starts last,
// once listen_fd_ and port_ are set.
Receiver::Receiver() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// Setting stop_ ends Serve within one 50 ms poll. Joining it before touching conns_ means the
// vector is no longer appended to while the handlers are joined, and those handlers also see stop_
// and stop waiting.
Receiver::~Receiver() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (auto& t : conns_) t.join();
}

std::string Receiver::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Receiver::Answer(int status, std::string extra_headers, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  extra_headers_ = std::move(extra_headers);
  body_ = std::move(body);
}

void Receiver::Delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void Receiver::CloseAtOnce(bool close) {
  std::lock_guard lock(mu_);
  close_ = close;
}

std::vector<Received> Receiver::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

// The predicate runs under mu_, and Handle notifies after recording a request. It returns true at
// once if n requests already came.
bool Receiver::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The short poll timeout lets the loop notice stop_ without the listener being closed underneath
// it. Handler threads are kept until destruction.
void Receiver::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] { Handle(fd); });
  }
}

// Reads until the head and Content-Length body bytes are in, the peer closes, stop_ is set, or 10
// s pass. For "Content-Length: 5", substr(cl + 15) starts at " 5" and stoul skips the space,
// giving 5. Without the header want stays 0 and the body is empty. A request with no complete head
// is dropped unrecorded.
void Receiver::Handle(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stop_ && std::chrono::steady_clock::now() < give_up) {
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, head_end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
    }
  }
  if (head_end == std::string::npos) {
    ::close(fd);
    return;
  }
  Received r;
  const std::string head = in.substr(0, head_end);
  r.body = in.substr(head_end + 4, want);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  r.method = first.substr(0, first.find(' '));
  // The target lies between the first and last space, so "POST /hook HTTP/1.1" gives "/hook".
  r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  // Walks the remaining head lines. Names are lower-cased, and a repeated header keeps its last
  // value. A value starts at the first non-space after the colon.
  while (line_end != std::string::npos) {
    const size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    line_end = next;
  }
  int status;
  std::string extra, body;
  std::chrono::milliseconds delay;
  bool close_at_once;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    status = status_;
    extra = extra_headers_;
    body = body_;
    delay = delay_;
    close_at_once = close_;
  }
  cv_.notify_all();
  // The delay is slept in 10 ms steps that check stop_, so destruction is not held up for the
  // whole delay.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With CloseAtOnce set the connection is closed without any reply. Otherwise the reason phrase
  // is always "X".
  if (!close_at_once) {
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace tests::support
