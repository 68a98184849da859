// The exponential back-off of the sync's retries: the wait grows twofold with each failed
// try, up to a ceiling.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvane::sync {

// The drain waits at most 2^8 s (about four minutes) before a change's next try.
inline constexpr std::uint32_t kMaxBackoffStep = 8;

// The wait after the `attempts`-th failed try (1 for the first): 2^attempts seconds, at
// most 2^max_step.
inline std::uint64_t backoff_ms(std::int64_t attempts, std::uint32_t max_step) {
  const auto step = static_cast<std::uint32_t>(std::clamp<std::int64_t>(attempts, 0, max_step));
  return std::uint64_t{1000} << step;
}

}  // namespace orvane::sync
