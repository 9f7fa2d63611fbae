// What the router adds per request when metrics are on: two clock reads, a counter and a
// histogram update, from 1 thread and from 4 threads on the same series (the worst case).
// Usage: bench_metrics_record [ITERATIONS=10000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/metrics/metrics.h"

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000000;
  pkg::metrics::Registry registry;
  pkg::metrics::Counter& requests = registry.AddCounter("requests_total", "R.");
  pkg::metrics::Histogram& seconds =
      registry.AddHistogram("seconds", "S.", {}, pkg::metrics::LatencyBuckets());
  for (int threads : {1, 4}) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (long i = 0; i < n / threads; ++i) {
          const auto begin = std::chrono::steady_clock::now();
          requests.Inc();
          seconds.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
      });
    }
    for (auto& t : pool) t.join();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d thread(s): %6.1f ns per request (wall / requests)\n", threads, ns / double(n));
  }
  std::printf("counted %llu\n", static_cast<unsigned long long>(requests.Value()));
}
