// Where the fresh-device pull of the signed-in account stands, for the sync state the page
// shows: under way, or waiting to be tried again after a failure (and why). The pull's loop
// writes it; get_sync_status reads it; a "try now" cuts the wait short.
//
// Each report names the account generation of the pull that made it: a pull of an account
// that has signed out since is not shown, and a pull that ends clears only its own report.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace orvane::state {

struct PullStatus {
  // Empty while a try runs; the last try's failure while the pull waits for the next.
  std::optional<std::string> error;
  std::int64_t retry_at = 0;  // Unix ms of the next try while it waits; 0 while a try runs
};

class PullTracker {
 public:
  // A try of the pull of `generation` runs.
  void fetching(std::uint64_t generation);
  // The try failed with `error`; the next one is due at `retry_at`. The token fires on
  // try_now(), also on one made before the caller starts to wait.
  std::stop_token waiting(std::uint64_t generation, std::string error, std::int64_t retry_at);
  // The pull of `generation` is over (done, or given up); another pull's report stays.
  void ended(std::uint64_t generation);

  // The report of the pull of `generation`, none when no pull of it runs or waits.
  std::optional<PullStatus> read(std::uint64_t generation) const;
  // Cuts the wait of a waiting pull short; false when no pull waits.
  bool try_now();

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> generation_;
  PullStatus status_;
  std::stop_source wake_;
};

}  // namespace orvane::state
