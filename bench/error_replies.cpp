// Load client for the error-reply bench: a fixed number of event posts that are stored, or that
// the database refuses (props nested 40 deep) so that the server answers 500 and logs an error.
//
//   bench_error_replies HOST PORT APPKEY ok|fail CLIENTS REQUESTS
//
// Each client keeps one keep-alive connection with its own X-Forwarded-For address (the bench
// trusts 127.0.0.1 as a proxy). Prints one line: replies by status and latency percentiles.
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

#include "bench/http_client.h"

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
      bench::Conn conn(host, port);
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
