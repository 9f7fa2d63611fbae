// A bare HTTP/1.1 client for transport tests; TLS through OpenSSL on a non-blocking socket.
#include "pkg/httpx/testing/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pkg::httpx::testing {

namespace {

// Clamps a passed deadline to 0 so that poll returns at once; a negative timeout would make poll
// wait forever.
int MillisLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits for the socket to be ready for what OpenSSL asked; false at the deadline.
bool WaitFor(int fd, int ssl_error, std::chrono::steady_clock::time_point until) {
  // OpenSSL's WANT_WRITE means waiting until the socket is writable; every other case waits for
  // readable data.
  pollfd p{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  // Returns false on a timeout as well as on a poll error.
  return ::poll(&p, 1, MillisLeft(until)) > 0;
}

}  // namespace

RawConn::~RawConn() { Close(); }

// The SSL object is freed before its context. Unread buffered bytes are dropped, so Connect can
// reuse the object.
void RawConn::Close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

bool RawConn::Connect(int port, const std::string& host) {
  Close();
  // A colon in the host is taken to mean an IPv6 literal.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The connect blocks; a plain connection stays blocking, so Send and Fill rely on poll or
  // blocking calls.
  return rc == 0;
}

bool RawConn::ConnectTLS(int port) {
  if (!Connect(port)) return false;
  // SSL_write uses write(2), which has no MSG_NOSIGNAL: a write after the server closed (what the
  // slow-peer tests provoke) must fail the call, not end the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return false;
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return false;
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_, fd_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    int err = SSL_get_error(ssl_, rc);
    // Only WANT_READ and WANT_WRITE are retried. ERR_clear_error empties this thread's OpenSSL
    // error queue so that a stale entry cannot affect a later SSL_get_error.
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !WaitFor(fd_, err, until)) {
      ERR_clear_error();
      return false;
    }
  }
}

// TLS writes loop over partial writes within 5 seconds. Plain writes use blocking send, where
// MSG_NOSIGNAL turns a closed peer into an error.
bool RawConn::Send(const std::string& data) {
  size_t off = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (off < data.size()) {
    if (ssl_ != nullptr) {
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !WaitFor(fd_, err, until)) {
        ERR_clear_error();
        return false;
      }
      continue;
    }
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    // Zero bytes written or an error both end the send as a failure.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Each successful call appends one read, of at most 64 KiB, to buf_.
int RawConn::Fill(std::chrono::steady_clock::time_point until) {
  char tmp[65536];
  if (ssl_ != nullptr) {
    while (true) {
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return n;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return -1;
      }
      // A TLS read can want more input after handling a record with no data, so the loop waits and
      // tries again until the deadline.
      if (!WaitFor(fd_, err, until)) return 0;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  // A plain read is one poll plus one recv: 0 at the deadline, -1 when recv reports a close or an
  // error.
  if (::poll(&p, 1, MillisLeft(until)) <= 0) return 0;
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return -1;
  buf_.append(tmp, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// Any bytes after this response stay in buf_ for the next Read, so pipelined replies are read in
// turn.
std::optional<RawResponse> RawConn::Read(std::chrono::milliseconds timeout, bool head_request) {
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (Fill(until) <= 0) return std::nullopt;
  }
  RawResponse r;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, and the status code sits at columns 9 to 11.
  if (status_line.size() < 12) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      // Only leading blanks are trimmed; trailing blanks stay in the value.
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  // An interim 100 response is discarded and the next one read, with the full timeout starting
  // again.
  if (r.status == 100) return Read(timeout, head_request);
  if (r.headers["transfer-encoding"] == "chunked" && !head_request) {
    // Chunk sizes in hex, each chunk followed by CRLF; the zero-size chunk ends the body.
    while (true) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (Fill(until) <= 0) return std::nullopt;
      }
      // stoul stops at the first non-hex character, so "1a;ext" gives 26. The final "0\r\n\r\n"
      // has eol 1 and erases 1+2+0+2 = 5 bytes, so trailers are not expected.
      const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // Waits for the size line, the chunk data and the CRLF that follows it.
      while (buf_.size() < eol + 2 + size + 2) {
        if (Fill(until) <= 0) return std::nullopt;
      }
      r.body += buf_.substr(eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  // count() is checked first so that a missing header is not inserted. Without Content-Length, or
  // after HEAD, the body is empty rather than read until close.
  size_t length = r.headers.count("content-length") && !head_request
                      ? std::stoul(r.headers["content-length"])
                      : 0;
  while (buf_.size() < length) {
    if (Fill(until) <= 0) return std::nullopt;
  }
  r.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return r;
}

// Takes buffered bytes first and reads more only while fewer than n are held, stopping at the
// deadline or at a close.
std::string RawConn::ReadBytes(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n && Fill(until) > 0) {
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool RawConn::PeerClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  if (ssl_ == nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // MSG_PEEK leaves any waiting data unread; 0 (EOF) or an error means the peer closed.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Records such as session tickets are not data: read past them, keeping any data.
  while (true) {
    // Arriving data is appended and the wait goes on; only a close returns true, and the deadline
    // returns false.
    int n = Fill(until);
    if (n < 0) return true;
    if (n == 0) return false;
  }
}

// Uses plain TCP; the connection closes when c goes out of scope.
std::optional<RawResponse> Fetch(int port, const std::string& request) {
  RawConn c;
  if (!c.Connect(port) || !c.Send(request)) return std::nullopt;
  return c.Read();
}

}  // namespace pkg::httpx::testing
