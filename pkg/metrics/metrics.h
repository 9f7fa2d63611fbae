// Operational metrics: counters, gauges and fixed-bucket histograms, exposed in the Prometheus
// text format. Series are created at registration; updating one touches only its atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pkg::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Upper bounds given at construction, ascending; +Inf is implicit.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (= count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Seconds, from 1 ms to 10 s: request chains and job runs.
std::vector<double> LatencyBuckets();

// A set of series, each registered once with its labels; the exposition groups them by name.
// Registration and exposition take a lock; updating a series never does. Series live as long as
// the registry and keep their address.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // `name` must be a valid metric name, and one name keeps one type and help text.
  Counter& AddCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, Labels labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help, Labels labels,
                          std::vector<double> bounds);
  // Values owned elsewhere, read at each exposition (on the scraping thread).
  void AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                      std::function<double()> read);
  void AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                    std::function<double()> read);

  // The Prometheus text format, version 0.0.4.
  std::string Expose() const;

 private:
  struct Family;
  struct Series;
  Series& Add(std::string_view name, std::string_view help, int type, Labels labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Label value with backslash, double quote and line feed escaped; HELP text with backslash and
// line feed escaped.
std::string EscapeLabel(std::string_view v);
std::string EscapeHelp(std::string_view v);

}  // namespace pkg::metrics
