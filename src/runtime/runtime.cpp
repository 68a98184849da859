#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/task_pool.h"

namespace orvane::runtime {

namespace {

// A job that throws must neither end its pool thread (which would terminate the process)
// nor vanish unnoticed. Whatever it captured is destroyed here, so that a one-shot sender
// inside it closes its channel at once.
template <class F, class... Args>
void run_guarded(F& job, Args&&... args) {
  try {
    job(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[runtime] task failed\n");
  }
  job = nullptr;
}

}  // namespace

std::size_t default_thread_count() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

struct Runtime::Pools {
  explicit Pools(const RuntimeOptions& options)
      : tasks(std::max<std::size_t>(1, options.task_threads)),
        blocking(std::max<std::size_t>(1, options.blocking_threads)) {}

  // Command bodies come one after another from the page: a thread that has just ended
  // one waits a moment for the next before it sleeps.
  TaskPool tasks;
  asio::thread_pool blocking;
};

Runtime::Runtime(RuntimeOptions options) : pools_(std::make_unique<Pools>(options)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::post_task(Job job) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  pools_->tasks.post([job = std::move(job), stop = stop_.get_token()]() mutable { run_guarded(job, stop); });
  return true;
}

bool Runtime::post_blocking(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  asio::post(pools_->blocking, [job = std::move(job)]() mutable { run_guarded(job); });
  return true;
}

bool Runtime::start_loop(Job job) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return false;
  // Reap the loops that have ended, so a process that starts one per meeting does not
  // collect finished threads.
  std::erase_if(loops_, [](Loop& loop) {
    if (!loop.done->load(std::memory_order_acquire)) return false;
    loop.thread.join();
    return true;
  });
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    loops_.reserve(loops_.size() + 1);  // so that push_back cannot throw once a thread runs
    std::thread thread([job = std::move(job), stop = stop_.get_token(), done]() mutable {
      run_guarded(job, stop);
      done->store(true, std::memory_order_release);
    });
    loops_.push_back({std::move(thread), std::move(done)});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[runtime] cannot start loop thread: %s\n", e.what());
    return false;
  }
  return true;
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    std::vector<Loop> loops;
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
      loops.swap(loops_);
    }
    stop_.request_stop();
    for (Loop& loop : loops) loop.thread.join();
    // join() runs what is already queued, then ends the threads. Tasks go first: they
    // may still wait for blocking jobs they had posted.
    pools_->tasks.join();
    pools_->blocking.join();
  });
}

}  // namespace orvane::runtime
