// Job threads: sleep until the tick, run, collapse missed ticks; stop wakes sleepers at once.
#include "pkg/jobs/jobs.h"

#include <exception>

#include "pkg/logger/logger.h"

namespace pkg::jobs {

const errors::Error ErrStopDeadline = errors::Error::New("jobs: a run outlived the stop deadline");

namespace {

class System final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }

  bool SleepUntil(Time until, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      auto left = until - Now();
      if (left <= Time::duration::zero()) return true;
      // Waits run on the monotonic clock; re-reading the wall clock each hour bounds the effect
      // of a step and keeps the duration from overflowing for far deadlines.
      if (left > std::chrono::hours(1)) left = std::chrono::hours(1);
      cv.wait_for(lock, stop, left, [] { return false; });
    }
    return false;
  }
};

// False when the run threw.
bool RunOnce(const std::string& name, const JobFunc& fn, const Tick& tick) {
  // A job has no caller to return a failure to; one bad run must not end the process.
  try {
    fn(tick);
    return true;
  } catch (const std::exception& e) {
    logger::Error("jobs: run failed",
                  {logger::Identity(logger::String("job", name)), logger::Err(e.what())});
  } catch (...) {
    logger::Error("jobs: run failed",
                  {logger::Identity(logger::String("job", name)), logger::Err("unknown exception")});
  }
  return false;
}

}  // namespace

Clock& SystemClock() {
  static System clock;
  return clock;
}

struct Runner::Job {
  std::string name;
  std::chrono::milliseconds interval;
  bool run_at_start;
  JobFunc fn;
  std::thread thread;
  bool done = false;  // guarded by the runner's mutex
};

Runner::Runner(Clock& clock) : clock_(clock) {}

Runner::~Runner() { (void)Stop(std::chrono::milliseconds::max()); }

void Runner::Add(std::string name, std::chrono::milliseconds interval, bool run_at_start, JobFunc fn) {
  std::lock_guard lock(mu_);
  if (stop_.stop_requested()) return;
  jobs_.push_back(std::make_unique<Job>(Job{std::move(name), interval, run_at_start, std::move(fn), {}}));
  if (started_) Launch(*jobs_.back());
}

std::vector<std::string> Runner::Names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& job : jobs_) out.push_back(job->name);
  return out;
}

void Runner::Observe(RunObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void Runner::WrapRuns(RunWrapper wrap) {
  std::lock_guard lock(mu_);
  wrap_ = std::move(wrap);
}

void Runner::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stop_.stop_requested()) return;
  started_ = true;
  for (auto& job : jobs_) Launch(*job);
}

void Runner::Launch(Job& job) {
  job.thread = std::thread([this, &job] { Loop(job); });
}

void Runner::Loop(Job& job) {
  const std::stop_token stop = stop_.get_token();
  const auto interval = job.interval > std::chrono::milliseconds::zero() ? job.interval
                                                                          : std::chrono::hours(24 * 365 * 100);
  Time next = clock_.Now();
  if (!job.run_at_start) next += interval;
  while (clock_.SleepUntil(next, stop) && !stop.stop_requested()) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    const auto run = [&] { ok = RunOnce(job.name, job.fn, Tick{clock_.Now(), stop}); };
    if (wrap_) {
      wrap_(run);
    } else {
      run();
    }
    if (observer_) observer_(job.name, std::chrono::steady_clock::now() - start, !ok);
    next += interval;
    const Time now = clock_.Now();
    // Ticks that passed during the run collapse into the latest of them, which runs at once.
    if (next <= now) next += (now - next) / interval * interval;
  }
  std::lock_guard lock(mu_);
  job.done = true;
  done_.notify_all();
}

errors::Error Runner::Stop(std::chrono::milliseconds deadline) {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  auto all_done = [this] {
    for (const auto& job : jobs_) {
      if (job->thread.joinable() && !job->done) return false;
    }
    return true;
  };
  bool finished;
  if (deadline >= std::chrono::hours(24 * 365)) {
    done_.wait(lock, all_done);
    finished = true;
  } else {
    finished = done_.wait_for(lock, deadline, all_done);
  }
  // A finished loop's last act was to mark itself done: joining it cannot block.
  for (auto& job : jobs_) {
    if (job->thread.joinable() && job->done) job->thread.join();
  }
  return finished ? errors::Error() : ErrStopDeadline;
}

}  // namespace pkg::jobs
