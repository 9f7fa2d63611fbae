// A clock for job tests: time moves only when the test advances it.
#include "pkg/jobs/testing/fake_clock.h"

namespace pkg::jobs::testing {

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(Time until, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto it = waiting_.insert(until);
  cv_.notify_all();
  const bool due = cv_.wait(lock, stop, [&] { return now_ >= until; });
  waiting_.erase(it);
  return due;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    int idle = 0;
    for (Time t : waiting_) idle += t > now_;
    return idle >= n;
  });
}

}  // namespace pkg::jobs::testing
