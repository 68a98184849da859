#include "runtime/task_pool.h"

#include <utility>

namespace orvane::runtime {

TaskPool::TaskPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { join(); }

void TaskPool::post(Job job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    queued_.store(queue_.size(), std::memory_order_release);
    // Each spinning thread takes one job; a sleeper is woken only for the jobs beyond.
    wake = sleeping_ > 0 && queue_.size() > spinning_;
  }
  if (wake) wake_.notify_one();
}

void TaskPool::join() {
  std::call_once(join_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      joining_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  });
}

// Returns with the lock held: true when a job is queued, false when the pool joins and
// nothing is left to run.
bool TaskPool::wait_for_work(std::unique_lock<std::mutex>& lock) {
  if (!queue_.empty()) return true;
  if (joining_) return false;
  // A post() that sees this thread spinning does not wake a sleeper for its job.
  ++spinning_;
  lock.unlock();
  // Each turn gives the core away to any thread that is ready to run, so a busy machine
  // loses nothing to the spin; an idle one only sees the turns.
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  lock.lock();
  --spinning_;
  while (queue_.empty()) {
    if (joining_) return false;
    ++sleeping_;
    wake_.wait(lock);
    --sleeping_;
  }
  return true;
}

void TaskPool::work() {
  std::unique_lock lock(mutex_);
  while (wait_for_work(lock)) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    job();
    job = nullptr;  // what the job captured goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace orvane::runtime
