// How long a test waits for a transcription to get somewhere: a loaded machine (CPU-bound
// work beside the suite) runs the tiny model's inference, the cloud client's retries and the
// archive many times slower than an idle one, and a passing run waits no longer for a
// larger bound.
#pragma once

#include <chrono>

namespace orvane::test {

inline constexpr std::chrono::seconds kTranscriptionWait{300};

}  // namespace orvane::test
