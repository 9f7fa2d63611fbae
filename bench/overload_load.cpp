// Load client for the overload bench: slow peers, a latency probe, an event flood, 5 MiB uploads.
//
//   bench_overload_load slow   PORT CLIENTS SECONDS                  one byte a second per client
//   bench_overload_load probe  PORT APPKEY SECONDS RATE              /health and event batches
//   bench_overload_load flood  PORT APPKEY CLIENTS SECONDS [RATE]    event batches, RATE/s in all
//   bench_overload_load upload PORT APPKEY CLIENTS SECONDS           5 MiB feedback forms
//
// Every client sends its own X-Forwarded-For address (the server trusts 127.0.0.1), so that the
// per-address rate limits, raised in the bench configuration, never decide a figure. Prints one
// line of figures.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Xff(int c) { return "10.88." + std::to_string(c / 250) + "." + std::to_string(c % 250 + 1); }

std::string EventsRequest(const std::string& key, int c) {
  std::string b = "{\"device_id\":\"ovl-" + std::to_string(c) +
                  "\",\"session_id\":\"s-1\",\"app_version\":\"1.4.2\",\"platform\":\"Windows\",\"events\":[";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) b += ',';
    b += "{\"name\":\"battle_end\",\"ts\":" + std::to_string(1700000000000 + i) +
         ",\"props\":{\"result\":\"win\",\"btype\":\"arena\",\"duration_sec\":" + std::to_string(30 + i) + "}}";
  }
  b += "]}";
  return "POST /api/v1/events HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nX-App-Key: " +
         key + "\r\nX-Forwarded-For: " + Xff(c) + "\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\n\r\n" + b;
}

// Latencies by reply status; -1 for a broken connection.
struct Tally {
  std::mutex mu;
  std::map<int, std::vector<double>> ms;
  void Add(int status, double v) {
    std::lock_guard lk(mu);
    ms[status].push_back(v);
  }
  size_t Count(int status) {
    auto it = ms.find(status);
    return it == ms.end() ? 0 : it->second.size();
  }
  size_t Total() {
    size_t n = 0;
    for (auto& [s, v] : ms) n += v.size();
    return n;
  }
  std::string Statuses() {
    std::string out;
    for (auto& [s, v] : ms) out += (out.empty() ? "" : ",") + std::to_string(s) + ":" + std::to_string(v.size());
    return out.empty() ? "none" : out;
  }
};

// Each client repeats `send` on its own keep-alive connection (a new one after a break), paced to
// `rate` requests/s over all clients when rate > 0.
void Run(int clients, double seconds, double rate, Tally& tally,
         const std::function<std::string(int)>& request, int port) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string req = request(c);
      auto conn = std::make_unique<bench::Conn>("127.0.0.1", port);
      const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(rate > 0 ? clients / rate : 0));
      auto next = start + interval * c / clients;
      while (Clock::now() < deadline) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          next += interval;
          if (Clock::now() >= deadline) break;
        }
        if (!conn->ok()) conn = std::make_unique<bench::Conn>("127.0.0.1", port);
        const auto t0 = Clock::now();
        const int status = conn->ok() ? conn->RoundTrip(req) : -1;
        tally.Add(status, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status < 0) {
          conn = std::make_unique<bench::Conn>("127.0.0.1", port);
          if (!conn->ok()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Peers that send one byte a second: half trickle a request head, half a declared 100 kB body
// after a whole head. A connection the server closes is opened again.
int Slow(int port, int clients, double seconds) {
  struct Peer {
    int fd = -1;
    std::string script;
    size_t sent = 0;
    Clock::time_point next;
  };
  auto open = [&](Peer& p, int i) {
    const std::string head = "POST /api/v1/events HTTP/1.1\r\nHost: bench\r\nX-Forwarded-For: " + Xff(i) + "\r\n";
    p.script = i % 2 == 0 ? head + std::string(4096, 'x')
                          : head + "Content-Length: 100000\r\n\r\n" + std::string(100000, '{');
    p.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(p.fd);
      p.fd = -1;
      return;
    }
    ::fcntl(p.fd, F_SETFL, O_NONBLOCK);
    // A body trickle starts with its whole head.
    p.sent = i % 2 == 0 ? 0 : p.script.find("\r\n\r\n") + 4;
    if (p.sent > 0) (void)::send(p.fd, p.script.data(), p.sent, MSG_NOSIGNAL);
  };
  std::vector<Peer> peers(static_cast<size_t>(clients));
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    open(peers[static_cast<size_t>(i)], i);
    peers[static_cast<size_t>(i)].next = start + std::chrono::milliseconds(1000 * i / clients);
  }
  uint64_t bytes = 0, closed = 0;
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  while (Clock::now() < deadline) {
    const auto now = Clock::now();
    for (int i = 0; i < clients; ++i) {
      Peer& p = peers[static_cast<size_t>(i)];
      if (now < p.next) continue;
      p.next += std::chrono::seconds(1);
      char buf[4096];
      ssize_t got = p.fd >= 0 ? ::recv(p.fd, buf, sizeof buf, 0) : 0;
      bool gone = p.fd < 0 || got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (!gone) {
        gone = ::send(p.fd, p.script.data() + p.sent % p.script.size(), 1, MSG_NOSIGNAL) != 1;
        if (!gone) {
          ++p.sent;
          ++bytes;
        }
      }
      if (gone) {
        ++closed;
        if (p.fd >= 0) ::close(p.fd);
        open(p, i);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& p : peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::printf("mode=slow clients=%d seconds=%.0f bytes=%llu closed_by_server=%llu\n", clients, seconds,
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(closed));
  return 0;
}

int Probe(int port, const std::string& key, double seconds, double rate) {
  Tally health, events;
  std::thread h([&] {
    Run(1, seconds, rate, health, [](int) { return std::string("GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"); }, port);
  });
  Run(1, seconds, rate, events, [&](int) { return EventsRequest(key, 9999); }, port);
  h.join();
  auto& hv = health.ms[200];
  auto& ev = events.ms[200];
  std::printf("mode=probe seconds=%.0f rate=%.0f health_ok=%zu health_p50_ms=%.2f health_p99_ms=%.2f "
              "health_max_ms=%.2f events_ok=%zu events_p50_ms=%.2f events_p99_ms=%.2f events_max_ms=%.2f "
              "health_statuses=%s events_statuses=%s\n",
              seconds, rate, hv.size(), Percentile(hv, 0.5), Percentile(hv, 0.99),
              hv.empty() ? 0 : *std::max_element(hv.begin(), hv.end()), ev.size(), Percentile(ev, 0.5),
              Percentile(ev, 0.99), ev.empty() ? 0 : *std::max_element(ev.begin(), ev.end()),
              health.Statuses().c_str(), events.Statuses().c_str());
  return 0;
}

int Flood(int port, const std::string& key, int clients, double seconds, double rate) {
  Tally t;
  const auto start = Clock::now();
  Run(clients, seconds, rate, t, [&](int c) { return EventsRequest(key, c); }, port);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double total = static_cast<double>(t.Total());
  std::printf("mode=flood clients=%d seconds=%.1f offered_per_s=%.0f sent=%.0f ok_per_s=%.0f share_503=%.3f "
              "ok_p50_ms=%.2f ok_p99_ms=%.2f ok_max_ms=%.2f busy_p50_ms=%.2f busy_p99_ms=%.2f statuses=%s\n",
              clients, elapsed, rate, total, static_cast<double>(t.Count(200)) / elapsed,
              total > 0 ? static_cast<double>(t.Count(503)) / total : 0, Percentile(t.ms[200], 0.5),
              Percentile(t.ms[200], 0.99),
              t.ms[200].empty() ? 0 : *std::max_element(t.ms[200].begin(), t.ms[200].end()),
              Percentile(t.ms[503], 0.5), Percentile(t.ms[503], 0.99), t.Statuses().c_str());
  return 0;
}

// Reads one reply head (and its Content-Length body) within `timeout`; its status, 0 on timeout,
// -1 once the connection broke.
int ReadReply(int fd, std::chrono::milliseconds timeout) {
  std::string buf;
  const auto until = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) return 0;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, static_cast<size_t>(n));
  }
  // Replies here are small; their bodies came with the head or are not needed.
  return std::atoi(buf.c_str() + 9);
}

// The multipart form of one feedback: a 512 KiB PNG screenshot, a short log and padding up to
// 5 MiB less a little, the largest body the route takes.
std::string FeedbackBody(const std::string& boundary) {
  auto part = [&](const std::string& name, const std::string& value, const char* file = nullptr) {
    std::string p = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (file) p += std::string("; filename=\"") + file + "\"\r\nContent-Type: image/png";
    return p + "\r\n\r\n" + value + "\r\n";
  };
  std::string shot = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(512 * 1024 - 8, 'p');
  std::string body = part("content", "卡在第三关") + part("device_id", "ovl-up") + part("app_version", "1.4.2") +
                     part("platform", "Windows") + part("log_tail", std::string(16 * 1024, 'l')) +
                     part("screenshot", shot, "shot.png");
  const size_t target = 5 * 1024 * 1024 - 1024;
  std::string tail = "--" + boundary + "--\r\n";
  const size_t pad_overhead = part("padding", "").size();
  body += part("padding", std::string(target - body.size() - tail.size() - pad_overhead, 'z'));
  return body + tail;
}

// Each client sends the head with Expect: 100-continue, as curl does for large bodies, and the
// body only once asked for it (or after 1 s without an answer, as curl does).
int Upload(int port, const std::string& key, int clients, double seconds) {
  const std::string boundary = "----overload7d3a";
  const std::string body = FeedbackBody(boundary);
  Tally t;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string head = "POST /api/v1/feedback HTTP/1.1\r\nHost: bench\r\nX-App-Key: " + key +
                               "\r\nX-Forwarded-For: " + Xff(c) +
                               "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                               "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nExpect: 100-continue\r\n\r\n";
      int fd = -1;
      auto connect = [&] {
        if (fd >= 0) ::close(fd);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(fd);
          fd = -1;
        }
      };
      auto send_all = [&](const std::string& s) {
        for (size_t off = 0; off < s.size();) {
          ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return false;
          off += static_cast<size_t>(n);
        }
        return true;
      };
      while (Clock::now() < deadline) {
        if (fd < 0) connect();
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const auto t0 = Clock::now();
        int status = send_all(head) ? ReadReply(fd, std::chrono::seconds(1)) : -1;
        if (status == 100 || status == 0) {
          status = send_all(body) ? ReadReply(fd, std::chrono::seconds(30)) : -1;
        }
        t.Add(status, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // A refused body stays unread and the server closes; after a 200 the reply's body may
        // still be on its way. A new connection for each form keeps the framing simple.
        connect();
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("mode=upload clients=%d seconds=%.1f body_bytes=%zu ok_per_s=%.1f ok_p50_ms=%.1f ok_p99_ms=%.1f "
              "busy_p50_ms=%.2f statuses=%s\n",
              clients, elapsed, body.size(), static_cast<double>(t.Count(200)) / elapsed,
              Percentile(t.ms[200], 0.5), Percentile(t.ms[200], 0.99), Percentile(t.ms[503], 0.5),
              t.Statuses().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "slow") return Slow(std::stoi(a[1]), std::stoi(a[2]), std::stod(a[3]));
  if (a.size() == 5 && a[0] == "probe") return Probe(std::stoi(a[1]), a[2], std::stod(a[3]), std::stod(a[4]));
  if (a.size() >= 5 && a[0] == "flood") {
    return Flood(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stod(a[4]), a.size() > 5 ? std::stod(a[5]) : 0);
  }
  if (a.size() == 5 && a[0] == "upload") return Upload(std::stoi(a[1]), a[2], std::stoi(a[3]), std::stod(a[4]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/overload_load.cpp\n");
  return 2;
}
