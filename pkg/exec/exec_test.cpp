// The bounded executor: tasks side by side, what cannot be queued runs on the caller, a stop runs
// every queued task, a task that submits from a worker does not deadlock.
#include "pkg/exec/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pkg::exec {
namespace {

using namespace std::chrono_literals;

// Opens once and stays open. Waits are bounded, so that a fault fails a test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs `body` on a thread of its own and ends the whole run when it has not returned in time: a
// deadlock cannot be failed any other way.
void FinishesOrAbort(const std::function<void()>& body) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: the test body did not finish within 10 s\n");
    std::abort();
  }
  t.join();
}

TEST(Executor, TasksRunSideBySide) {
  constexpr int kTasks = 3;
  Executor ex(kTasks, 0);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each task waits for all of them: only tasks running at the same time all get through.
  const auto meet = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return arrived == kTasks; });
  };
  std::vector<Future<bool>> met;
  for (int i = 0; i < kTasks; ++i) met.push_back(ex.Submit(meet));
  for (auto& f : met) EXPECT_TRUE(f.Get());
  EXPECT_EQ(ex.GetStats().queued, uint64_t{kTasks});
  EXPECT_EQ(ex.GetStats().ran_inline, 0u);
}

TEST(Executor, WhatCannotBeQueuedRunsOnTheCallerBeforeSubmitReturns) {
  const auto caller = std::this_thread::get_id();
  const auto where = [] { return std::this_thread::get_id(); };

  // Full: one task running, one waiting, no room for a third.
  Executor full(1, 1);
  Gate gate;
  auto blocker = full.Submit([&] { return gate.Wait(); });
  auto waiting = full.Submit(where);
  bool ran = false;
  auto third = full.Submit([&] {
    ran = true;
    return where();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(third.Get(), caller);
  EXPECT_EQ(full.GetStats().queued, 2u);
  EXPECT_EQ(full.GetStats().ran_inline, 1u);
  gate.Open();
  EXPECT_TRUE(blocker.Get());
  EXPECT_NE(waiting.Get(), caller);

  // Stopped: nothing runs the queue any more.
  Executor stopped(2, 8);
  stopped.Stop();
  EXPECT_EQ(stopped.Submit(where).Get(), caller);
  EXPECT_EQ(stopped.GetStats().ran_inline, 1u);
}

// A task that queues another and waits for it would wait forever on a single busy thread; it
// runs the other itself instead.
TEST(Executor, ATaskSubmittingFromAWorkerRunsItThere) {
  FinishesOrAbort([] {
    Executor ex(1, 4);
    auto outer = ex.Submit([&ex] {
      const auto worker = std::this_thread::get_id();
      auto inner = ex.Submit([] { return std::this_thread::get_id(); });
      return inner.Get() == worker;
    });
    EXPECT_TRUE(outer.Get());
    EXPECT_EQ(ex.GetStats().queued, 1u);
    EXPECT_EQ(ex.GetStats().ran_inline, 1u);
  });
}

TEST(Executor, StopRunsEveryQueuedTaskThenJoins) {
  FinishesOrAbort([] {
    Executor ex(1, 100);
    Gate gate;
    std::atomic<int> ran{0};
    auto blocker = ex.Submit([&] { return gate.Wait(); });
    std::vector<Future<void>> queued;
    for (int i = 0; i < 8; ++i) queued.push_back(ex.Submit([&ran] { ++ran; }));
    std::thread stopper([&ex] { ex.Stop(); });
    // Once a probe runs here the stop has begun, with the eight (and earlier probes) still queued.
    for (;;) {
      auto here = std::make_shared<std::atomic<bool>>(false);
      auto probe = ex.Submit([here, &ran] {
        *here = true;
        ++ran;
      });
      if (*here) break;
      queued.push_back(std::move(probe));
      std::this_thread::sleep_for(1ms);
    }
    gate.Open();
    stopper.join();
    // Joined: everything queued has run, none of it on this thread.
    EXPECT_EQ(ran.load(), static_cast<int>(queued.size()) + 1);
    EXPECT_EQ(ex.GetStats().queued, queued.size() + 1);
    for (auto& f : queued) f.Get();
    EXPECT_TRUE(blocker.Get());
  });
}

// A submitter that holds every value of its tasks finds their places free again: one thread, no
// queue, and each task submitted after the last one's value came back is queued, never inline.
TEST(Executor, APlaceIsFreeOnceItsValueIsSeen) {
  Executor ex(1, 0);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(ex.Submit([i] { return i; }).Get(), i);
  EXPECT_EQ(ex.GetStats().queued, 500u);
  EXPECT_EQ(ex.GetStats().ran_inline, 0u);
}

TEST(Executor, AnUnreadFutureWaitsForItsTask) {
  Executor ex(1, 1);
  bool done = false;
  {
    auto f = ex.Submit([&done] {
      std::this_thread::sleep_for(50ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

TEST(Executor, AThrowingTaskReachesItsSubmitterAndTheThreadLives) {
  Executor ex(1, 1);
  auto bad = ex.Submit([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(bad.Get(), std::runtime_error);
  EXPECT_EQ(ex.Submit([] { return 7; }).Get(), 7);
  EXPECT_EQ(ex.GetStats().ran_inline, 0u);
}

}  // namespace
}  // namespace pkg::exec
