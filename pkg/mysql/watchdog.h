// Statement deadlines: the socket of a call that overruns its deadline is shut down, so that the
// client library's blocked read or write returns at once whatever its own time-outs are.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace pkg::mysql::detail {

// One thread per pool, started with the first deadline and joined by the destructor.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // While it lives, the socket `fd` is shut down once `deadline` passes. The socket must stay open
  // until Disarm or the destructor, which also guarantee the watchdog no longer touches it.
  class Armed {
   public:
    Armed(Watchdog& dog, int fd, Clock::time_point deadline);
    ~Armed() { (void)Disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    // True when the deadline had passed and the socket was shut down.
    bool Disarm();

   private:
    friend class Watchdog;
    Watchdog& dog_;
    int fd_;
    Clock::time_point deadline_;
    bool armed_ = true;   // guarded by the watchdog's mutex
    bool fired_ = false;  // guarded by the watchdog's mutex
  };

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by deadline; the entries live on their callers' stacks.
  std::set<std::pair<Clock::time_point, Armed*>> armed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pkg::mysql::detail
