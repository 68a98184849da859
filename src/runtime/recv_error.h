// Why a receive on one of the runtime's channels gave no value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvane::runtime {

enum class RecvError : std::uint8_t {
  closed,   // no value will ever come: every sender is gone, or the channel was closed
  empty,    // a non-waiting receive found nothing yet
  timeout,  // the wait ran out
  stopped,  // the caller's stop token was triggered
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The wait every receiver shares: until `ready` holds, the deadline passes (timeout) or
// `stop` is triggered (stopped). Nothing when `ready` held.
template <class Ready>
std::optional<RecvError> wait_ready(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                    Deadline deadline, std::stop_token stop, Ready ready) {
  const bool woke = deadline ? cv.wait_until(lock, stop, *deadline, ready) : cv.wait(lock, stop, ready);
  if (woke) return std::nullopt;
  return stop.stop_requested() ? RecvError::stopped : RecvError::timeout;
}

}  // namespace orvane::runtime
