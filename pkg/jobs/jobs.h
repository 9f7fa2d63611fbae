// Background jobs: each on its own thread, run on a tick of an injectable clock, stopped and joined
// at shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/error.h"

namespace pkg::jobs {

using Time = std::chrono::system_clock::time_point;

// Where a job's time comes from. The system clock in production; tests advance a fake one
// (pkg/jobs/testing/fake_clock.h) so that no test waits for real time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Blocks until Now() reaches `until` or a stop is requested; false when stopped.
  virtual bool SleepUntil(Time until, std::stop_token stop) = 0;
};

// The process clock; sleeps measure on a monotonic clock, so a wall-clock step neither wakes a
// job early nor strands it.
Clock& SystemClock();

// What one run of a job sees: the clock reading its tick fired at, and the stop request, which a
// long run checks between steps.
struct Tick {
  Time now;
  std::stop_token stop;
};
using JobFunc = std::function<void(const Tick&)>;
// Told of every finished run: the job's name, how long the run took, and whether it threw.
using RunObserver =
    std::function<void(const std::string& job, std::chrono::steady_clock::duration took, bool failed)>;

// What Stop returns when a run is still going at its deadline.
extern const errors::Error ErrStopDeadline;

class Runner {
 public:
  explicit Runner(Clock& clock = SystemClock());
  ~Runner();  // Stop without a deadline
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs `fn` on a thread of its own: once right away when `run_at_start`, then every
  // `interval` (> 0), on ticks counted from the job's start. Runs of one job never overlap; ticks that pass
  // while a run is going collapse into one run right after it (no catch-up burst). A job added
  // before Start begins with Start; one added after, at once.
  void Add(std::string name, std::chrono::milliseconds interval, bool run_at_start, JobFunc fn);

  // The names of the jobs added so far, in order.
  std::vector<std::string> Names();
  // Set before Start; called on the job's thread after each run.
  void Observe(RunObserver observer);
  // Set before Start; every run happens inside `wrap` on the job's thread (which must call `run`
  // once), e.g. to give the run's statements the deadlines of background work.
  using RunWrapper = std::function<void(const std::function<void()>& run)>;
  void WrapRuns(RunWrapper wrap);

  void Start();
  // Nothing is added after Stop.

  // Asks every job to stop (a sleeping one wakes at once, a running one sees Tick::stop) and
  // joins them. ErrStopDeadline when a run is still going after `deadline`; that run is not cut
  // short, it still uses what it was given, and a later Stop or the destructor waits for it.
  errors::Error Stop(std::chrono::milliseconds deadline);

 private:
  struct Job;
  void Launch(Job& job);
  void Loop(Job& job);

  Clock& clock_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable done_;
  bool started_ = false;
  RunObserver observer_;
  RunWrapper wrap_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace pkg::jobs
