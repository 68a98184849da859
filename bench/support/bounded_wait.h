// A benchmark's wait for a condition, with a deadline: a program that waits for something
// that never comes ends with a message naming what it waited for, instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::bench {

// Polls `ready` every millisecond until it holds (true) or `limit` has passed (false).
template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orvane::bench
