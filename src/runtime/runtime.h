// The asynchronous runtime: a pool of threads for tasks (command bodies, HTTP calls), a
// separate pool for CPU-bound blocking work, and one thread per long-running loop.
//
// Loops get threads of their own because they wait for most of their life; on the task
// pool a handful of them (drain, call detector, a recording's watchdog and forwarders)
// would occupy every thread of a small machine and no command would ever run.
//
// shutdown() triggers the runtime's stop token, waits for the loops to return and lets
// both pools finish the work already queued; anything posted from then on is refused.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/oneshot.h"

namespace orvane::runtime {

// max(2, hardware threads).
std::size_t default_thread_count();

struct RuntimeOptions {
  std::size_t task_threads = default_thread_count();
  std::size_t blocking_threads = default_thread_count();
};

// The value a blocking job of type F delivers: its result, or std::monostate for void.
template <class F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>,
                                          std::monostate, std::invoke_result_t<F&>>;

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on the task pool, without waiting for it. `fn` takes nothing or the
  // runtime's stop token. False when the runtime has shut down (fn is not run).
  template <class F>
  bool spawn(F fn) {
    return post_task(adapt(std::move(fn)));
  }

  // Runs `fn` (taking nothing or the stop token) on a thread of its own, for a loop that
  // lives long and waits much; it should return soon after the stop token fires.
  template <class F>
  bool spawn_loop(F fn) {
    return start_loop(adapt(std::move(fn)));
  }

  // Runs `fn` on the blocking pool. The receiver gets its result, or closed when the
  // runtime refused the job (shut down) or the job threw.
  template <class F>
  OneshotReceiver<BlockingResult<F>> spawn_blocking(F fn) {
    auto [sender, receiver] = oneshot<BlockingResult<F>>();
    post_blocking([fn = std::move(fn), sender = std::move(sender)]() mutable {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
        sender.send(std::monostate{});
      } else {
        sender.send(fn());
      }
    });
    return std::move(receiver);
  }

  // Runs `fn` on the blocking pool with nobody waiting for it. False when the runtime has
  // shut down (fn is not run).
  template <class F>
  bool spawn_blocking_detached(F fn) {
    return post_blocking(std::move_only_function<void()>(std::move(fn)));
  }

  // Triggered by shutdown().
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Stops and joins everything. Idempotent; must not be called from a runtime thread.
  void shutdown();

 private:
  using Job = std::move_only_function<void(std::stop_token)>;
  struct Pools;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  template <class F>
  static Job adapt(F fn) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return Job(std::move(fn));
    } else {
      return Job([fn = std::move(fn)](std::stop_token) mutable { fn(); });
    }
  }

  bool post_task(Job job);
  bool post_blocking(std::move_only_function<void()> job);
  bool start_loop(Job job);

  std::unique_ptr<Pools> pools_;
  std::stop_source stop_;
  std::mutex mutex_;  // guards accepting_ and loops_, and orders posts before shutdown
  bool accepting_ = true;
  std::vector<Loop> loops_;
  std::once_flag shutdown_once_;
};

}  // namespace orvane::runtime
