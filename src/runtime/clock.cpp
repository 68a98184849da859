/*
 * Supplies real time through SystemClock and hand-driven time through ManualClock. The latter
 * derives both its times from elapsed_, guarded by mutex_. Its one condition variable serves
 * sleepers waiting for elapsed_ to grow and wait_for_sleepers waiting for the count to rise.
 */
#include "runtime/clock.h"

#include <utility>

#include "runtime/sleep.h"
#include "util/time.h"

namespace orvane::runtime {

std::int64_t SystemClock::now_unix_ms() const { return util::now_unix_ms(); }

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

bool SystemClock::sleep_for(std::chrono::steady_clock::duration duration,
                            std::stop_token stop) {
  // Qualified because the bare name would find this member and recurse.
  return runtime::sleep_for(duration, std::move(stop));
}

ManualClock::ManualClock(std::int64_t start_unix_ms) : start_unix_ms_(start_unix_ms) {}

std::int64_t ManualClock::now_unix_ms() const {
  std::lock_guard lock(mutex_);
  // Rounds down: 1999 µs elapsed adds 1 ms.
  return start_unix_ms_ +
         std::chrono::floor<std::chrono::milliseconds>(elapsed_).count();
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(elapsed_);
}

bool ManualClock::sleep_for(std::chrono::steady_clock::duration duration,
                            std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Deadline and count are set under the lock that the wait releases, so an advance() after the
  // count is seen cannot be missed.
  const auto deadline = elapsed_ + duration;
  ++sleepers_;
  cv_.notify_all();  // for wait_for_sleepers
  cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  // Stop wins even when the deadline has also passed.
  return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
  std::lock_guard lock(mutex_);
  elapsed_ += by;
  cv_.notify_all();
}

bool ManualClock::wait_for_sleepers(std::size_t count,
                                    std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

}  // namespace orvane::runtime
