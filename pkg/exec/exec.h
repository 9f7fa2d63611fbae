// A bounded executor: a fixed set of threads and a bounded queue; what cannot be queued runs on
// the submitting thread, so no caller fails or waits without bound because of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pkg::exec {

// The value of one submitted task. A task may capture the submitter's locals by reference: a
// Future that goes out of scope unread still waits for its task first.
template <class T>
class Future {
 public:
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) = delete;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  ~Future() {
    if (f_.valid()) f_.wait();
  }

  // Waits for the task and returns its value, once. Tasks report failures as values (an
  // errors::Result); one that throws anyway has the exception rethrown here, on the submitter.
  T Get() { return f_.get(); }

 private:
  friend class Executor;
  explicit Future(std::future<T> f) : f_(std::move(f)) {}
  std::future<T> f_;
};

// Figures for the operational metrics, since the executor started.
struct Stats {
  uint64_t queued = 0;      // tasks handed to the threads
  uint64_t ran_inline = 0;  // tasks run on the submitting thread instead
};

class Executor {
 public:
  // Starts `threads` threads (at least one). A task is queued while fewer than `threads` +
  // `max_queued` tasks are queued or running, so `max_queued` may wait behind busy threads.
  Executor(int threads, size_t max_queued);
  // Stop.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `fn`, or runs it right here, before returning, when it cannot be queued: the queue is
  // full, the executor is stopping, or the caller is one of its own threads (a task that waited
  // for tasks it queued could otherwise hold every thread while they wait behind it). A task
  // does not see the submitter's thread-local state (pkg::mysql::BackgroundWork).
  template <class Fn>
  auto Submit(Fn&& fn) -> Future<std::invoke_result_t<std::decay_t<Fn>&>> {
    using R = std::invoke_result_t<std::decay_t<Fn>&>;
    auto call = std::make_unique<Call<std::decay_t<Fn>, R>>(std::forward<Fn>(fn));
    Future<R> out(call->promise.get_future());
    std::unique_ptr<Task> task = std::move(call);
    if (!Enqueue(task)) {
      task->Run();
      task->Publish();
    }
    return out;
  }

  // Lets every queued task run, then joins the threads; later tasks run on their submitters.
  // Not to be called from a task.
  void Stop();

  Stats GetStats() const;

 private:
  // A task of any result type. Running it and handing over its value are two steps, so that a
  // thread counts itself free before its submitter can see the value.
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
    virtual void Publish() = 0;
  };
  template <class F, class R>
  struct Call final : Task {
    explicit Call(F g) : f(std::move(g)) {}
    void Run() override {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
    }
    void Publish() override {
      if (error) {
        promise.set_exception(error);
      } else if constexpr (std::is_void_v<R>) {
        promise.set_value();
      } else {
        promise.set_value(std::move(*value));
      }
    }
    F f;
    std::promise<R> promise;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
    std::exception_ptr error;
  };

  // False (the task left with the caller, counted as run inline) when it cannot be queued.
  bool Enqueue(std::unique_ptr<Task>& task);
  void Loop();

  const size_t max_outstanding_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Task>> tasks_;
  size_t outstanding_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> ran_inline_{0};
};

}  // namespace pkg::exec
