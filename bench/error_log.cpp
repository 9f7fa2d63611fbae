// Memory and time an error entry (with its call stack) costs the logger, from many threads.
// Usage: bench_error_log [THREADS=16] [ENTRIES_PER_THREAD=64]   (entries go to /dev/null)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"

namespace {

long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A few frames of our own, so the stack is not all thread start-up.
[[gnu::noinline]] void LogFailure(int depth, int t) {
  if (depth > 0) return LogFailure(depth - 1, t);
  pkg::logger::Error("ingest: store failed", {pkg::logger::Err("Error 4038: too deep"),
                                              pkg::logger::Int("thread", t)});
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  const int per_thread = argc > 2 ? std::atoi(argv[2]) : 64;
  const int devnull = ::open("/dev/null", O_WRONLY);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(devnull, STDOUT_FILENO);
  (void)pkg::logger::Init("info");

  const long rss0 = RssKb();
  // The first entry of the process, on the main thread.
  auto t0 = std::chrono::steady_clock::now();
  LogFailure(3, -1);
  const double first_ms = Ms(std::chrono::steady_clock::now() - t0);
  const long rss1 = RssKb();

  // Then every thread's first entry, and the rest.
  std::vector<double> firsts(threads), rests(threads);
  std::vector<std::thread> pool;
  t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto a = std::chrono::steady_clock::now();
      LogFailure(3, t);
      auto b = std::chrono::steady_clock::now();
      for (int i = 1; i < per_thread; ++i) LogFailure(3, t);
      firsts[t] = Ms(b - a);
      rests[t] = per_thread > 1 ? Ms(std::chrono::steady_clock::now() - b) / (per_thread - 1) : 0;
    });
  }
  for (auto& th : pool) th.join();
  const double wall_ms = Ms(std::chrono::steady_clock::now() - t0);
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
}
