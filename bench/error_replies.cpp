// Load client for the error-reply bench: a fixed number of event posts that are stored, or that
// the database refuses (props nested 40 deep) so that the server answers 500 and logs an error.
//
//   bench_error_replies HOST PORT APPKEY ok|fail CLIENTS REQUESTS
//
// Each client keeps one keep-alive connection with its own X-Forwarded-For address (the bench
// trusts 127.0.0.1 as a proxy). Prints one line: replies by status and latency percentiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string Body(bool fail, int client) {
  std::string props = "{\"level\":3}";
  if (fail) {
    props.clear();
    for (int i = 0; i < 40; ++i) props += "{\"a\":";
    props += "1";
    props += std::string(40, '}');
  }
  return "{\"device_id\":\"err-bench-" + std::to_string(client) +
         "\",\"events\":[{\"name\":\"level_end\",\"props\":" + props + "}]}";
}

// One keep-alive connection; RoundTrip gives the status, or -1 once the connection broke.
class Conn {
 public:
  Conn(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  int RoundTrip(const std::string& request) {
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(&buf)) return -1;
    }
    std::string head = buf.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    size_t length = 0;
    if (size_t p = head.find("content-length:"); p != std::string::npos) {
      length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    }
    while (buf.size() < head_end + 4 + length) {
      if (!Fill(&buf)) return -1;
    }
    return std::atoi(buf.c_str() + 9);
  }

 private:
  bool Fill(std::string* buf) {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || (std::string(argv[4]) != "ok" && std::string(argv[4]) != "fail")) {
    std::fprintf(stderr, "usage: %s HOST PORT APPKEY ok|fail CLIENTS REQUESTS\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], key = argv[3], mode = argv[4];
  const int port = std::atoi(argv[2]), clients = std::atoi(argv[5]), total = std::atoi(argv[6]);
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> latencies;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(host, port);
      const std::string body = Body(mode == "fail", c);
      const std::string req = "POST /api/v1/events HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                              "X-App-Key: " + key + "\r\nX-Forwarded-For: 10.88." + std::to_string(c / 250) +
                              "." + std::to_string(c % 250 + 1) + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      std::vector<double> mine;
      std::map<int, int> seen;
      while (conn.ok() && next.fetch_add(1) < total) {
        const auto t0 = Clock::now();
        const int status = conn.RoundTrip(req);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ++seen[status];
        if (status < 0) break;
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      for (auto [s, n] : seen) statuses[s] += n;
    });
  }
  for (auto& t : threads) t.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("mode=%s clients=%d requests=%zu", mode.c_str(), clients, latencies.size());
  for (auto [s, n] : statuses) std::printf(" status_%d=%d", s, n);
  std::printf(" p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", Percentile(latencies, 0.5),
              Percentile(latencies, 0.9), Percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back());
}
