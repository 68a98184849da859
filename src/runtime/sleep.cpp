#include "runtime/sleep.h"

#include <condition_variable>
#include <mutex>

namespace orvane::runtime {

bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::steady_clock::duration::zero()) return true;
  // Nothing ever notifies this variable except the stop token's callback, so the wait
  // ends at the deadline or on stop; spurious wake-ups are absorbed by the predicate.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace orvane::runtime
