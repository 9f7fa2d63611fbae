// A clock for job tests: time moves only when the test advances it, and a sleeper wakes at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "pkg/jobs/jobs.h"

namespace pkg::jobs::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::hours(24 * 365 * 50))) : now_(start) {}

  Time Now() override;
  bool SleepUntil(Time until, std::stop_token stop) override;

  // Moves time forward and wakes every sleeper whose time has come.
  void Advance(std::chrono::milliseconds d);
  // Blocks until `n` threads sleep on this clock towards a time still ahead: each job has finished
  // its due runs and waits for the next tick.
  void WaitForSleepers(int n);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::multiset<Time> waiting_;  // the deadlines of the threads asleep
};

}  // namespace pkg::jobs::testing
