// Automatic summaries that failed for a cause that passes by itself (offline, signed out,
// a busy backend) are tried again while the program runs, a bounded number of times:
// after a wait that doubles from one try to the next, or at once when a sign-in says the
// likely cause is gone. While no session is stored nothing is tried (the request would
// fail the same way); the meetings then wait for the sign-in. A meeting whose tries are
// used up is left for the next start's scan.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"

namespace orvane::summary {

struct RetryPolicy {
  int max_tries = 5;
  std::chrono::milliseconds first_wait{60'000};
  std::chrono::milliseconds longest_wait{960'000};
};

class SummaryRetries {
 public:
  explicit SummaryRetries(runtime::Clock& clock, RetryPolicy policy = {});

  // The meeting's automatic summary failed for a passing cause: it is due again after the
  // wait its tries so far have earned; with its tries used up it is forgotten (false).
  bool failed(const std::string& meeting_id);
  // Its summary was stored, failed for good or is someone else's to make: no further try.
  void forget(std::string_view meeting_id);
  // The cause may be gone (a sign-in): every waiting meeting is due now.
  void wake();
  // The meetings waiting for a try, in identifier order.
  std::vector<std::string> waiting() const;

  // Until `stop`: sleeps on the clock until a meeting is due (or a wake, or a failure
  // noted meanwhile), then, when `ready()` holds, hands each due meeting to `attempt` in
  // turn; `attempt` is expected to report its outcome through failed() or forget(). When
  // `ready()` does not hold the due meetings wait for a wake instead.
  void run(std::stop_token stop, const std::function<bool()>& ready,
           const std::function<void(const std::string&)>& attempt);

 private:
  struct Entry {
    int tries = 0;
    // When the next try is due; none while it runs or waits for a wake.
    std::optional<std::chrono::steady_clock::time_point> due;
    bool waits_for_wake = false;
  };

  std::chrono::steady_clock::duration wait_after(int tries) const;
  // Under the lock: interrupts the loop's sleep, so it looks at the meetings again.
  void interrupt_sleep();

  runtime::Clock& clock_;
  const RetryPolicy policy_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::stop_source* sleeping_ = nullptr;  // the running loop's sleep, while it sleeps
  bool changed_ = false;                  // something happened since the loop last looked
};

}  // namespace orvane::summary
