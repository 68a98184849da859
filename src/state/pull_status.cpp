/*
 * Keeps a single report under a mutex, tagged with its pull's generation; a newer report replaces
 * it, whatever its generation.
 */
#include "state/pull_status.h"

namespace orvane::state {

void PullTracker::fetching(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
  status_ = PullStatus{};
}

std::stop_token PullTracker::waiting(std::uint64_t generation, std::string error, std::int64_t retry_at) {
  std::lock_guard lock(mutex_);
  generation_ = generation;
  status_ = PullStatus{std::move(error), retry_at};
  // A stop source fires only once, so each wait gets a fresh one; a used one would end this wait
  // at once.
  wake_ = std::stop_source();
  return wake_.get_token();
}

void PullTracker::ended(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation_ != generation) return;
  generation_.reset();
  status_ = PullStatus{};
}

std::optional<PullStatus> PullTracker::read(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation_ != generation) return std::nullopt;
  return status_;
}

bool PullTracker::try_now() {
  std::lock_guard lock(mutex_);
  if (!generation_ || !status_.error) return false;
  // Also false on a second call during the same wait.
  return wake_.request_stop();
}

}  // namespace orvane::state
