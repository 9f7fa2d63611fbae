// Load client for the ingest bench: event batches or heartbeats over HTTP, or direct batch inserts.
//
//   bench_ingest_load http-events    HOST PORT APPKEY CLIENTS SECONDS [RATE]
//   bench_ingest_load http-heartbeat HOST PORT APPKEY CLIENTS SECONDS
//   bench_ingest_load direct         MYSQL_HOST MYSQL_PORT USER PASSWORD DATABASE CLIENTS SECONDS
//
// Every HTTP client keeps one keep-alive connection and sends its own X-Forwarded-For address,
// as clients behind one trusted proxy would. RATE (requests/s over all clients) paces the
// clients instead of sending back to back. Prints one line of figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.h"
#include "internal/ingest/repository.h"
#include "pkg/mysql/mysql.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 100;

struct Stats {
  uint64_t ok = 0;
  uint64_t failed = 0;
  std::vector<double> latencies_ms;
};

std::string EventsBody(int client, uint64_t seq) {
  std::string b = "{\"device_id\":\"bench-" + std::to_string(client) +
                  "\",\"session_id\":\"s-" + std::to_string(seq) +
                  "\",\"app_version\":\"1.4.2\",\"platform\":\"Windows\",\"events\":[";
  for (int i = 0; i < kBatch; ++i) {
    if (i > 0) b += ',';
    b += "{\"name\":\"battle_end\",\"ts\":" + std::to_string(1700000000000 + i) +
         ",\"props\":{\"result\":\"win\",\"btype\":\"arena\",\"duration_sec\":" + std::to_string(30 + i) + "}}";
  }
  return b + "]}";
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Report(const char* mode, int clients, double seconds, std::vector<Stats>& per, uint64_t events_per_ok) {
  Stats all;
  for (auto& s : per) {
    all.ok += s.ok;
    all.failed += s.failed;
    all.latencies_ms.insert(all.latencies_ms.end(), s.latencies_ms.begin(), s.latencies_ms.end());
  }
  double rps = static_cast<double>(all.ok) / seconds;
  double p50 = Percentile(all.latencies_ms, 0.50), p99 = Percentile(all.latencies_ms, 0.99);
  double max = all.latencies_ms.empty() ? 0.0 : all.latencies_ms.back();
  std::printf("mode=%s clients=%d seconds=%.1f ok=%llu failed=%llu req_per_s=%.0f events_per_s=%.0f "
              "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              mode, clients, seconds, static_cast<unsigned long long>(all.ok),
              static_cast<unsigned long long>(all.failed), rps, rps * static_cast<double>(events_per_ok),
              p50, p99, max);
}

enum class Outcome { kOk, kFailed, kBroken };
using Operation = std::function<Outcome()>;

// One timed run: each of `clients` threads repeats the operation `make(c)` gives it until the
// deadline (paced to `rate` operations per second in all when rate > 0); a broken client stops.
template <class Make>
void RunClients(const char* mode, int clients, double seconds, double rate, uint64_t events_per_ok,
                Make make) {
  std::vector<Stats> per(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Stats& st = per[static_cast<size_t>(c)];
      // Built once: the client's own work stays out of the figures as far as possible.
      Operation op = make(c);
      if (!op) return;
      const auto interval = rate > 0 ? std::chrono::duration<double>(clients / rate) : std::chrono::duration<double>(0);
      auto next = start + std::chrono::duration_cast<Clock::duration>(interval * (static_cast<double>(c) / clients));
      while (Clock::now() < deadline) {
        if (rate > 0) {
          std::this_thread::sleep_until(next);
          next += std::chrono::duration_cast<Clock::duration>(interval);
          if (Clock::now() >= deadline) break;
        }
        auto t0 = Clock::now();
        const Outcome outcome = op();
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (outcome == Outcome::kOk) {
          ++st.ok;
          st.latencies_ms.push_back(ms);
        } else {
          ++st.failed;
          if (outcome == Outcome::kBroken) return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Report(mode, clients, elapsed, per, events_per_ok);
}

int RunHttp(bool events, const std::string& host, int port, const std::string& key, int clients,
            double seconds, double rate) {
  RunClients(events ? "http-events" : "http-heartbeat", clients, seconds, rate, events ? kBatch : 0,
             [&](int c) -> Operation {
               auto conn = std::make_shared<bench::Conn>(host, port);
               if (!conn->ok()) return {};
               const std::string xff = "10.77." + std::to_string(c / 250) + "." + std::to_string(c % 250 + 1);
               const std::string body = events ? EventsBody(c, 0)
                                               : "{\"device_id\":\"hb-" + std::to_string(c) + "\",\"app_version\":\"1.4.2\"}";
               const std::string req = std::string("POST ") + (events ? "/api/v1/events" : "/api/v1/heartbeat") +
                                       " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nX-App-Key: " + key +
                                       "\r\nX-Forwarded-For: " + xff + "\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
               return [conn, req] {
                 const int status = conn->RoundTrip(req);
                 if (status < 0) return Outcome::kBroken;
                 return status == 200 ? Outcome::kOk : Outcome::kFailed;
               };
             });
  return 0;
}

int RunDirect(const pkg::mysql::Options& opts, int clients, double seconds) {
  auto db = pkg::mysql::Open(opts);
  if (!db.ok()) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  internal::ingest::Repository repo(*db.value());
  RunClients("direct", clients, seconds, 0, kBatch, [&](int c) -> Operation {
    // The same rows the HTTP run stores (same names, props text, versions), with one receive
    // time per batch.
    auto rows = std::make_shared<std::vector<internal::ingest::Event>>(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      auto& e = (*rows)[static_cast<size_t>(i)];
      e.DeviceID = "bench-" + std::to_string(c);
      e.SessionID = "s-0";
      e.AppVersion = "1.4.2";
      e.Platform = "Windows";
      e.Name = "battle_end";
      e.Props = "{\"btype\":\"arena\",\"duration_sec\":" + std::to_string(30 + i) + ",\"result\":\"win\"}";
      e.ClientTs = 1700000000000 + i;
    }
    return [&repo, rows] {
      const auto now = std::chrono::system_clock::now();
      for (auto& e : *rows) e.ReceivedAt = now;
      return repo.InsertEvents(*rows).ok() ? Outcome::kOk : Outcome::kFailed;
    };
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 6 && (a[0] == "http-events" || a[0] == "http-heartbeat")) {
    return RunHttp(a[0] == "http-events", a[1], std::stoi(a[2]), a[3], std::stoi(a[4]), std::stod(a[5]),
                   a.size() > 6 ? std::stod(a[6]) : 0);
  }
  if (a.size() == 8 && a[0] == "direct") {
    pkg::mysql::Options o;
    o.host = a[1];
    o.port = std::stoi(a[2]);
    o.username = a[3];
    o.password = a[4];
    o.database = a[5];
    o.max_open_conns = std::stoi(a[6]);
    o.max_idle_conns = o.max_open_conns;
    return RunDirect(o, std::stoi(a[6]), std::stod(a[7]));
  }
  std::fprintf(stderr, "usage: see the comment at the top of bench/ingest_load.cpp\n");
  return 2;
}
