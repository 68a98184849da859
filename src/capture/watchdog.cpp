#include "capture/watchdog.h"

#include <algorithm>
#include <string>
#include <utility>

#include "runtime/sleep.h"
#include "util/log.h"

namespace orvane::capture {
namespace {

// Wall-clock Unix ms, 0 for a clock before 1970.
std::int64_t now_ms(const runtime::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

// The queue only refuses when full or closed; a full one empties as the forwarder runs,
// so the report is offered again until it fits or the recording ends.
constexpr std::chrono::milliseconds kRetrySend{50};

}  // namespace

void capture_watchdog(runtime::Clock& clock, std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms,
                      CaptureErrorSender errors, std::stop_token stop) {
  last_buffer_ms->store(now_ms(clock));
  while (clock.sleep_for(kWatchdogInterval, stop)) {
    const std::int64_t last = last_buffer_ms->load();
    const std::int64_t gap = now_ms(clock) - last;
    if (last <= 0 || gap <= kNoAudioAfterMs) continue;
    util::log_line("[watchdog] No audio buffer for " + std::to_string(gap) +
                   "ms \u2014 signaling capture failure");
    while (!errors.try_send(NoAudio{gap})) {
      if (!runtime::sleep_for(kRetrySend, stop)) break;
    }
    return;
  }
}

}  // namespace orvane::capture
