// Job runner on a fake clock: tick times, collapsed late ticks, stop while asleep or running.
#include "pkg/jobs/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/jobs/testing/fake_clock.h"

namespace pkg::jobs {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using testing::FakeClock;

// Records the clock reading of every run (offset from the clock's start).
struct Recorder {
  FakeClock& clock;
  // Members initialize in declaration order, so `clock` is set first; `Recorder rec{clock}` leaves
  // `start` at the fake clock's reading before any run.
  Time start = clock.Now();
  std::mutex mu;
  std::vector<milliseconds> runs;
  // Records before calling `inside`, and calls it outside the lock, so a run whose extra step
  // throws or advances the clock is still recorded and never holds `mu`.
  JobFunc Fn(std::function<void()> inside = {}) {
    return [this, inside](const Tick& t) {
      {
        std::lock_guard lock(mu);
        runs.push_back(std::chrono::duration_cast<milliseconds>(t.now - start));
      }
      if (inside) inside();
    };
  }
  // A copy taken under the lock, because job threads may append meanwhile.
  std::vector<milliseconds> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

TEST(Runner, RunsAtStartThenOnEveryTick) {
  struct Case {
    bool run_at_start;
    std::vector<milliseconds> want;  // after advancing 10 + 10 + 5 minutes
  } cases[] = {
      {true, {minutes(0), minutes(10), minutes(20)}},
      {false, {minutes(10), minutes(20)}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Recorder rec{clock};
    // Declared after `clock` and `rec`, so it is destroyed first and joins the jobs before what
    // they use goes away.
    Runner runner(clock);
    runner.Add("tick", minutes(10), c.run_at_start, rec.Fn());
    runner.Start();
    // Each advance waits for the job to sleep towards a future tick. With run_at_start, runs
    // happen at 0, 10 and 20; the final 5 minutes reach 25, short of the tick at 30.
    for (auto step : {minutes(10), minutes(10), minutes(5)}) {
      clock.WaitForSleepers(1);
      clock.Advance(step);
    }
    clock.WaitForSleepers(1);
    EXPECT_EQ(rec.Runs(), c.want) << c.run_at_start;
    EXPECT_TRUE(runner.Stop(milliseconds(1000)).ok());
  }
}

// A run that overran three ticks is followed by one run, not three, and the ticks stay aligned.
TEST(Runner, LateTicksCollapseIntoOneRun) {
  FakeClock clock;
  Recorder rec{clock};
  Runner runner(clock);
  int calls = 0;
  // Advancing inside the first run lets the ticks at 10, 20 and 30 pass during it. They collapse
  // into one run reading 35, and the next sleep aims at 40, not 45.
  runner.Add("slow", minutes(10), true, rec.Fn([&] {
    if (++calls == 1) clock.Advance(minutes(35));  // the first run takes 35 minutes
  }));
  runner.Start();
  clock.WaitForSleepers(1);
  EXPECT_EQ(rec.Runs(), (std::vector<milliseconds>{minutes(0), minutes(35)}));
  clock.Advance(minutes(5));  // the tick at 40
  clock.WaitForSleepers(1);
  EXPECT_EQ(rec.Runs().back(), minutes(40));
  EXPECT_EQ(rec.Runs().size(), 3u);
  EXPECT_TRUE(runner.Stop(milliseconds(1000)).ok());
}

TEST(Runner, StopWakesSleepersAndRunsNoMore) {
  FakeClock clock;
  Recorder rec{clock};
  Runner runner(clock);
  runner.Add("a", minutes(60), true, rec.Fn());
  runner.Add("b", minutes(10), false, rec.Fn());
  runner.Start();
  clock.WaitForSleepers(2);
  EXPECT_TRUE(runner.Stop(milliseconds(5000)).ok());  // no time passes: the stop itself woke them
  clock.Advance(minutes(120));
  // Job b has no start run, and its first tick, at 10, never came.
  EXPECT_EQ(rec.Runs(), (std::vector<milliseconds>{minutes(0)}));
  runner.Add("late", minutes(1), true, rec.Fn());  // refused after Stop
  EXPECT_EQ(rec.Runs().size(), 1u);
}

TEST(Runner, JobAddedAfterStartStartsAtOnce) {
  FakeClock clock;
  Recorder rec{clock};
  Runner runner(clock);
  runner.Start();
  runner.Add("late", minutes(1), true, rec.Fn());
  clock.WaitForSleepers(1);
  EXPECT_EQ(rec.Runs(), (std::vector<milliseconds>{minutes(0)}));
}

// A run still going at the deadline is reported, sees the stop request, and is waited for later.
TEST(Runner, RunPastTheDeadline) {
  FakeClock clock;
  Runner runner(clock);
  std::promise<void> entered, release;
  std::atomic<bool> saw_stop{false};
  // The fake clock never advances, so only the start run happens and each promise is set once.
  runner.Add("stuck", minutes(1), true, [&](const Tick& t) {
    entered.set_value();
    release.get_future().wait();
    saw_stop = t.stop.stop_requested();
  });
  runner.Start();
  entered.get_future().wait();
  // The deadline counts real time. The run is parked on `release`, so it is still going; after
  // release it sees the stop already requested.
  EXPECT_TRUE(runner.Stop(milliseconds(20)).Is(ErrStopDeadline));
  release.set_value();
  EXPECT_TRUE(runner.Stop(milliseconds(5000)).ok());
  EXPECT_TRUE(saw_stop);
}

TEST(Runner, AThrowingRunDoesNotEndTheJob) {
  FakeClock clock;
  Recorder rec{clock};
  Runner runner(clock);
  runner.Add("throws", minutes(1), true, rec.Fn([] { throw std::runtime_error("boom"); }));
  runner.Add("fine", minutes(1), true, [](const Tick&) {});
  std::mutex mu;
  std::vector<std::string> seen;
  // The observer runs on each job's thread, hence the lock.
  runner.Observe([&](const std::string& job, std::chrono::steady_clock::duration took, bool failed) {
    std::lock_guard lock(mu);
    seen.push_back(job + (failed ? " failed" : " ok") + (took.count() >= 0 ? "" : " negative"));
  });
  EXPECT_EQ(runner.Names(), (std::vector<std::string>{"throws", "fine"}));
  runner.Start();
  clock.WaitForSleepers(2);
  clock.Advance(minutes(1));
  clock.WaitForSleepers(2);
  // Only the throwing job records. Its second run shows that the first throw did not end it.
  EXPECT_EQ(rec.Runs().size(), 2u);
  std::lock_guard lock(mu);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"fine ok", "fine ok", "throws failed", "throws failed"}));
}

// Every run of every job happens inside the wrapper, on the job's own thread (where the
// application marks its statements as background work).
TEST(Runner, EveryRunHappensInsideTheWrapper) {
  // Per thread, so only job threads see it set; as a static local, the captureless wrapper can use
  // it.
  static thread_local bool inside = false;
  FakeClock clock;
  Runner runner(clock);
  std::mutex mu;
  std::vector<std::string> seen;
  const auto job = [&](std::string name) {
    return [&, name](const Tick&) {
      std::lock_guard lock(mu);
      seen.push_back(name + (inside ? " inside" : " outside"));
    };
  };
  runner.Add("a", minutes(1), true, job("a"));
  runner.Add("b", minutes(1), true, job("b"));
  runner.WrapRuns([](const std::function<void()>& run) {
    inside = true;
    run();
    inside = false;
  });
  runner.Start();
  clock.WaitForSleepers(2);
  clock.Advance(minutes(1));
  clock.WaitForSleepers(2);
  // `mu` and `seen` are declared after the runner and die before its destructor would join the
  // jobs, so the test stops it here.
  EXPECT_TRUE(runner.Stop(milliseconds(1000)).ok());
  std::lock_guard lock(mu);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a inside", "a inside", "b inside", "b inside"}));
  EXPECT_FALSE(inside) << "the test's own thread is not a job's";
}

TEST(SystemClock, StopEndsASleepEarly) {
  std::stop_source stop;
  // The stop may come before the sleep begins; either way the hour-long sleep must end at once
  // with false.
  auto sleeper = std::async(std::launch::async, [&] {
    return SystemClock().SleepUntil(SystemClock().Now() + std::chrono::hours(1), stop.get_token());
  });
  stop.request_stop();
  EXPECT_FALSE(sleeper.get());
  EXPECT_TRUE(SystemClock().SleepUntil(SystemClock().Now() - minutes(1), std::stop_source().get_token()));
}

}  // namespace
}  // namespace pkg::jobs
