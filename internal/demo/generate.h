// The demo data set, built in memory from a fixed seed: a given day always yields the same set.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/feedback/model.h"
#include "internal/ingest/model.h"
#include "pkg/timex/timex.h"

namespace internal::demo {

inline constexpr uint64_t kSeed = 1909840;
// Demo history reaches this many days back from today.
inline constexpr int kHistoryDays = 29;

// splitmix64 (Steele, Lea and Flood, 2014): a 64-bit counter through a fixed mixer. Written out
// here so the numbers depend on nothing but this code; the range reductions are our own too.
class Rand {
 public:
  explicit Rand(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in [0, 1), from the top 53 bits.
  double Float();
  // Uniform among 0 .. n-1 (n > 0), without modulo bias.
  int64_t Intn(int64_t n);

 private:
  uint64_t state_;
};

struct DataSet {
  std::vector<ingest::Device> devices;
  std::vector<ingest::DailyActive> active;
  std::vector<ingest::Event> events;
  std::vector<feedback::Feedback> feedbacks;
};

// Everything a seeding at `now` writes, drawn in a fixed order. Needs the business zone.
DataSet Generate(pkg::timex::Instant now);

using pkg::timex::AddDays;

}  // namespace internal::demo
