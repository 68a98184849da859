// A stop token that fires after a limit of real time. A wait that only a notification
// should end takes it as its way out, so a missed notification neither hangs the test nor
// hides behind the re-check that ends every wait: fired() then tells.
#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

#include "runtime/sleep.h"

namespace orvane::runtime::testing {

class StopAfter {
 public:
  explicit StopAfter(std::chrono::steady_clock::duration limit)
      : thread_([this, limit](std::stop_token cancelled) {
          if (sleep_for(limit, cancelled)) source_.request_stop();
        }) {}

  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::jthread thread_;  // declared last, so source_ exists before it starts
};

}  // namespace orvane::runtime::testing
