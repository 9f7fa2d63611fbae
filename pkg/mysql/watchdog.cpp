// The watchdog's thread: sleeps until the earliest deadline and cuts the sockets past theirs.
#include "pkg/mysql/watchdog.h"

#include <sys/socket.h>

namespace pkg::mysql::detail {

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Watchdog::Armed::Armed(Watchdog& dog, int fd, Clock::time_point deadline)
    : dog_(dog), fd_(fd), deadline_(deadline) {
  std::lock_guard lock(dog_.mu_);
  if (!dog_.thread_.joinable()) dog_.thread_ = std::thread([d = &dog_] { d->Loop(); });
  const bool earliest = dog_.armed_.empty() || deadline < dog_.armed_.begin()->first;
  dog_.armed_.emplace(deadline, this);
  // Deadlines mostly arrive in order: only a new earliest one needs the thread to wake.
  if (earliest) dog_.cv_.notify_one();
}

bool Watchdog::Armed::Disarm() {
  std::lock_guard lock(dog_.mu_);
  if (armed_) {
    armed_ = false;
    if (!fired_) dog_.armed_.erase({deadline_, this});
  }
  return fired_;
}

void Watchdog::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto [deadline, entry] = *armed_.begin();
    if (Clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    armed_.erase(armed_.begin());
    entry->fired_ = true;
    // Under the lock: the owner cannot close the socket before Disarm has taken it.
    ::shutdown(entry->fd_, SHUT_RDWR);
  }
}

}  // namespace pkg::mysql::detail
