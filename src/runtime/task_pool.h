// A fixed set of threads that run posted jobs in the order they were posted.
//
// A thread that runs out of work spins for a short while before it goes to sleep: a job
// posted in that time (a command answered, then the page's next call) starts without
// the cost of waking a sleeping thread, which on a busy machine is often longer than the
// job. The spin yields the core at every turn and ends after kSpin.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::runtime {

class TaskPool {
 public:
  using Job = std::move_only_function<void()>;

  // How long a thread that found no work looks for more before it sleeps.
  static constexpr std::chrono::microseconds kSpin{100};

  explicit TaskPool(std::size_t threads);
  ~TaskPool();  // join()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; one of the threads runs it. A job that throws ends the process, as a
  // thread's function would: callers catch inside their jobs.
  void post(Job job);

  // Runs every job queued, including those posted meanwhile, then ends the threads.
  // Idempotent; must not be called from one of the pool's threads.
  void join();

 private:
  void work();
  bool wait_for_work(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;               // guarded by mutex_
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinning threads
  std::size_t spinning_ = 0;            // guarded by mutex_
  std::size_t sleeping_ = 0;            // guarded by mutex_
  bool joining_ = false;                // guarded by mutex_
  std::vector<std::thread> threads_;
  std::once_flag join_once_;
};

}  // namespace orvane::runtime
