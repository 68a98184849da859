#include "capture/pause_timeline.h"

#include <algorithm>

namespace orvane::capture {

void PauseTimeline::mark(bool paused, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  const bool now_paused = presses_.size() % 2 == 1;
  if (paused == now_paused) return;
  // Presses keep their order even if the clock read earlier than the last.
  const auto since = at - epoch_;
  presses_.push_back(presses_.empty() ? since : std::max(since, presses_.back()));
}

bool PauseTimeline::paused_at(std::chrono::steady_clock::duration since_epoch) const {
  std::lock_guard lock(mutex_);
  // Presses at or before the moment: an odd count leaves it paused.
  const auto upto = std::upper_bound(presses_.begin(), presses_.end(), since_epoch);
  return (upto - presses_.begin()) % 2 == 1;
}

}  // namespace orvane::capture
