// What error entries cost the logger: the time and memory of one with its call stack, from many
// threads, and the log an outage writes when every request fails alike.
// Usage: bench_error_log [THREADS=16] [ENTRIES_PER_THREAD=64]      (entries to /dev/null, each whole)
//        bench_error_log outage [SECONDS=10] [REQUESTS_PER_S=3600] [THREADS=16]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/router.h"
#include "pkg/httpx/target.h"
#include "pkg/logger/logger.h"
#include "pkg/response/response.h"

namespace {

using Clock = std::chrono::steady_clock;

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A few frames of our own, so the stack is not all thread start-up.
[[gnu::noinline]] void LogFailure(int depth, int t) {
  if (depth > 0) return LogFailure(depth - 1, t);
  pkg::logger::Error("ingest: store failed", {pkg::logger::Err("Error 4038: too deep"),
                                              pkg::logger::Int("thread", t)});
}

int StackCost(int threads, int per_thread) {
  const int devnull = ::open("/dev/null", O_WRONLY);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(devnull, STDOUT_FILENO);
  (void)pkg::logger::Init("info");
  pkg::logger::SetRepeatWindow(std::chrono::milliseconds(0));  // the cost of whole entries

  const long rss0 = RssKb();
  // The first entry of the process, on the main thread.
  auto t0 = Clock::now();
  LogFailure(3, -1);
  const double first_ms = Ms(Clock::now() - t0);
  const long rss1 = RssKb();

  // Then every thread's first entry, and the rest.
  std::vector<double> firsts(threads), rests(threads);
  std::vector<std::thread> pool;
  t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto a = Clock::now();
      LogFailure(3, t);
      auto b = Clock::now();
      for (int i = 1; i < per_thread; ++i) LogFailure(3, t);
      firsts[t] = Ms(b - a);
      rests[t] = per_thread > 1 ? Ms(Clock::now() - b) / (per_thread - 1) : 0;
    });
  }
  for (auto& th : pool) th.join();
  const double wall_ms = Ms(Clock::now() - t0);
  const long rss2 = RssKb();

  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  std::sort(firsts.begin(), firsts.end());
  std::sort(rests.begin(), rests.end());
  std::printf("threads=%d entries=%d\n", threads, threads * per_thread + 1);
  std::printf("rss_kb start=%ld after_first=%ld after_all=%ld growth_first=%ld growth_rest=%ld\n",
              rss0, rss1, rss2, rss1 - rss0, rss2 - rss1);
  std::printf("first entry of the process: %.2f ms\n", first_ms);
  std::printf("first entry of a thread: median %.2f ms, max %.2f ms\n", firsts[threads / 2],
              firsts.back());
  std::printf("later entries: median %.3f ms per entry; all threads %.0f ms wall\n",
              rests[threads / 2], wall_ms);
  return 0;
}

// The database is gone: every event post fails in the service (its error entry) and is answered
// 500 (the request log's error entry), through the real router and its global steps.
struct OutageRun {
  long requests = 0;
  long lines = 0;
  long bytes = 0;
  long whole = 0;      // entries written whole
  long summaries = 0;  // "repeated:" entries
  double cpu_us = 0;   // process CPU time per request, logging included
};

double CpuUs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

OutageRun Outage(std::chrono::milliseconds window, int seconds, int rate, int threads) {
  char path[] = "/tmp/bench_error_log.XXXXXX";
  const int fd = ::mkstemp(path);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  (void)pkg::logger::Init("info");
  pkg::logger::SetRepeatWindow(window);

  auto engine = internal::api::NewEngine("info");
  engine->Handle("POST", "/api/v1/events", {[](pkg::httpx::Context& ctx) {
                   pkg::logger::Error("ingest: insert events failed",
                                      {pkg::logger::Err("Error 2002 (HY000): Can't connect to server on "
                                                        "'127.0.0.1' (111)")});
                   pkg::response::InternalError(ctx, "store failed");
                 }});
  std::vector<long> sent(threads);
  std::vector<std::thread> pool;
  const double cpu0 = CpuUs();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto gap = std::chrono::nanoseconds(1000000000LL * threads / std::max(rate, 1));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto next = start + gap * t / threads;
      for (long i = 0; Clock::now() < end; ++i) {
        std::this_thread::sleep_until(next);
        next += gap;
        pkg::httpx::Request req;
        req.method = "POST";
        pkg::httpx::SplitTarget("/api/v1/events?batch=" + std::to_string(i), &req.path, &req.raw_query);
        req.client_ip = "10.1." + std::to_string(t) + "." + std::to_string(i % 250);
        auto plan = engine->Route(req);
        (void)engine->Serve(plan, std::move(req));
        ++sent[t];
      }
    });
  }
  for (auto& th : pool) th.join();
  pkg::logger::Sync();  // the counts still pending, as at shutdown
  const double cpu = CpuUs() - cpu0;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  OutageRun run;
  for (long n : sent) run.requests += n;
  run.cpu_us = cpu / static_cast<double>(std::max(run.requests, 1L));
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    ++run.lines;
    run.bytes += static_cast<long>(line.size()) + 1;
    if (line.find("\tERROR\trepeated: ") != std::string::npos) {
      ++run.summaries;
    } else if (line.find("\tERROR\t") != std::string::npos) {
      ++run.whole;
    }
  }
  ::close(fd);
  ::unlink(path);
  return run;
}

int OutageBurst(int seconds, int rate, int threads) {
  std::printf("outage: %d s, %d failing posts/s from %d threads, two error entries each\n", seconds,
              rate, threads);
  std::printf("%-26s %9s %9s %12s %8s %10s %12s\n", "", "requests", "lines", "bytes", "whole", "summaries",
              "cpu µs/req");
  const struct {
    const char* name;
    std::chrono::milliseconds window;
  } runs[] = {{"every entry whole (before)", std::chrono::milliseconds(0)},
              {"repeats counted (now)", pkg::logger::kRepeatWindow}};
  for (const auto& r : runs) {
    const OutageRun run = Outage(r.window, seconds, rate, threads);
    std::printf("%-26s %9ld %9ld %12ld %8ld %10ld %12.1f\n", r.name, run.requests, run.lines, run.bytes,
                run.whole, run.summaries, run.cpu_us);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "outage") {
    return OutageBurst(argc > 2 ? std::atoi(argv[2]) : 10, argc > 3 ? std::atoi(argv[3]) : 3600,
                       argc > 4 ? std::atoi(argv[4]) : 16);
  }
  return StackCost(argc > 1 ? std::atoi(argv[1]) : 16, argc > 2 ? std::atoi(argv[2]) : 64);
}
