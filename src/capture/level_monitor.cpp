/*
 * Runs one loop that passes audio levels to the page and measures how long both tracks have been
 * quiet. Each pass waits for a new level or the interval, takes one reading of the clock, pause
 * flag, levels and loss counters, and then sends events. `last_activity` marks where the current
 * silence began, and `warned` keeps its warning to one; both are reset by sound and by a pause.
 */
#include "capture/level_monitor.h"

#include <string>
#include <utility>

#include "records/capture_event.h"
#include "util/log.h"

namespace orvane::capture {
namespace {

void send(const ipc::ChannelPtr& channel, const records::CaptureEvent& event) {
  channel->send(records::write_capture_event(event));
}

// NaN is never greater; an infinite level is.
bool is_sound(float level) { return level > kActivityThreshold; }

}  // namespace

void monitor_audio_levels(LevelMonitor m, std::stop_token stop) {
  using Event = records::CaptureEvent;
  auto last_activity = m.clock.steady_now();
  bool warned = false;
  bool overflow_reported = false;

  for (;;) {
    // A timeout still makes a pass, so silence is measured even when no new level arrives.
    auto change = m.levels.changed_for(m.interval, stop);
    if (!change && change.error() == runtime::RecvError::stopped) return;
    const bool closed = !change && change.error() == runtime::RecvError::closed;
    // Every input is read once, before anything is sent: a pass decides on one moment.
    const auto now = m.clock.steady_now();
    const bool paused = m.paused->load();
    const AudioLevels levels = m.levels.get();
    const std::uint64_t mic_lost = m.mic_lost->load();
    const std::uint64_t sck_lost = m.sck_lost->load();

    if (paused) {
      send(m.on_capture, Event::AudioLevel{0.0f, 0.0f});
      last_activity = now;
      warned = false;
    } else {
      send(m.on_capture, Event::AudioLevel{levels.rms_system, levels.rms_mic});
      // Neither a pause nor sound clears this flag: one report covers the whole run.
      if (!overflow_reported && (mic_lost != 0 || sck_lost != 0)) {
        overflow_reported = true;
        util::log_line("[capture] ringbuf overflow detected: mic_lost=" + std::to_string(mic_lost) +
                       " sck_lost=" + std::to_string(sck_lost) + " samples");
        send(m.on_capture,
             Event::CaptureError{-2,
                                 "Audio buffer overflow detected \u2014 some audio may be missing. "
                                 "Recording continues.",
                                 true});
      }

      if (is_sound(levels.rms_system) || is_sound(levels.rms_mic)) {
        last_activity = now;
        warned = false;
      } else {
        const auto elapsed = now - last_activity;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        // A negative span would wrap to a huge unsigned value and stop the recording at once, so
        // it counts as zero.
        const std::uint64_t silent = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
        // If the first pass past the warning limit comes only at 600'000 ms or later, it sends the
        // warning and the stop together.
        if (silent >= kInactivityWarningMs && !warned) {
          send(m.on_capture, Event::InactivityWarning{silent});
          warned = true;
        }
        if (silent >= kInactivityStopMs) {
          send(m.on_capture, Event::InactivityAutoStop{silent});
          if (m.start_auto_stop) m.start_auto_stop();
          return;
        }
      }
    }
    if (closed) return;
  }
}

}  // namespace orvane::capture
