// The bounded executor's queue, threads and stop.
#include "pkg/exec/exec.h"

#include <algorithm>

namespace pkg::exec {

namespace {

// The executor whose thread this is, if any.
thread_local const Executor* current = nullptr;

}  // namespace

Executor::Executor(int threads, size_t max_queued)
    : max_outstanding_(static_cast<size_t>(std::max(1, threads)) + max_queued) {
  threads_.reserve(static_cast<size_t>(std::max(1, threads)));
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { Loop(); });
}

Executor::~Executor() { Stop(); }

bool Executor::Enqueue(std::unique_ptr<Task>& task) {
  if (current == this) {
    ran_inline_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_ || outstanding_ >= max_outstanding_) {
      ran_inline_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++outstanding_;
    tasks_.push_back(std::move(task));
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  ready_.notify_one();
  return true;
}

void Executor::Loop() {
  current = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // Stopping only ends the loop once the queue is empty: every accepted task runs.
    if (tasks_.empty()) return;
    std::unique_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task->Run();  // what the function throws goes to its Future
    lock.lock();
    // Free before the value is out: a submitter holding all its values finds the room back.
    --outstanding_;
    lock.unlock();
    task->Publish();
    lock.lock();
  }
}

void Executor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

Stats Executor::GetStats() const {
  return {queued_.load(std::memory_order_relaxed), ran_inline_.load(std::memory_order_relaxed)};
}

}  // namespace pkg::exec
