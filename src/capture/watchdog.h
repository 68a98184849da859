// The watchdog of a recording: notices that the system-audio capture has stopped
// delivering samples and says so once on the capture error channel. The system-audio
// thread stamps `last_buffer_ms` after every push into its ring (silence that fills a gap
// included), so a stamp that grows old means the capture itself has stalled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "capture/pipeline.h"
#include "runtime/clock.h"

namespace orvane::capture {

inline constexpr std::chrono::seconds kWatchdogInterval{2};
// A stamp older than this at a check is a stall.
inline constexpr std::int64_t kNoAudioAfterMs = 10'000;

// Stamps `last_buffer_ms` with now, then checks it every kWatchdogInterval of `clock`
// until `stop`. The first check that finds a stamp (at least 1) more than kNoAudioAfterMs
// old logs the gap, sends NoAudio with it (waiting for room in the queue, until `stop`)
// and ends the watchdog: a stall is reported at most once per recording.
void capture_watchdog(runtime::Clock& clock, std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms,
                      CaptureErrorSender errors, std::stop_token stop);

}  // namespace orvane::capture
