/*
 * Computes recorded time by adding up finished and open pauses, then taking them from the wall
 * time.
 */
#include "state/meeting_state.h"

#include <algorithm>

namespace orvane::state {

std::uint64_t meeting_duration_ms(std::int64_t started_at_ms, std::int64_t ended_at_ms,
                                  std::int64_t paused_total_ms,
                                  std::optional<std::int64_t> paused_at) {
  // Saturating sums: the inputs are clock readings and may be anything after a clock jump.
  auto sat_sub = [](std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A difference overflows upward only when b is negative, so the sign of b picks the bound.
    if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
    return r;
  };
  auto sat_add = [](std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
  };
  std::int64_t paused = std::max<std::int64_t>(paused_total_ms, 0);
  // A pause that opens after the end adds nothing.
  if (paused_at) paused = sat_add(paused, std::max<std::int64_t>(sat_sub(ended_at_ms, *paused_at), 0));
  const std::int64_t elapsed = sat_sub(ended_at_ms, started_at_ms);
  if (elapsed <= paused) return 0;
  // Start 1000, end 10000, 2000 paused and a pause open since 9000 give 9000 - 3000 = 6000.
  return static_cast<std::uint64_t>(sat_sub(elapsed, paused));
}

}  // namespace orvane::state
