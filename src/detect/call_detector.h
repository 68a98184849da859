// The call detector: a loop that lives as long as the program and checks every 2 seconds
// which programs hold the microphone. Without a recording it offers to record a call it
// recognises, through the meeting-detected popup, once per stretch in which the
// microphone is busy with that call. During a recording it keeps the participants
// tracker going and, once every meeting or chat application that held the microphone has
// let it go for 15 seconds with no browser on it, reports CallEnded and stops that
// recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "capture/mic_sessions.h"
#include "detect/mic_activity.h"
#include "records/capture_event.h"
#include "runtime/clock.h"
#include "state/app.h"

namespace orvane::detect {

inline constexpr std::chrono::seconds kDetectorPeriod{2};

struct DetectorDeps {
  // The microphone holders; an error when the sound server cannot be asked.
  std::function<std::expected<std::vector<capture::MicSession>, std::string>()> list_holders;
  // The titles of the visible top-level windows, topmost first; empty when unreadable.
  std::function<std::vector<std::string>()> window_titles;
  // Starts the automatic stop of the meeting `meeting_id` without waiting for it.
  std::function<void(std::string meeting_id)> start_auto_stop;
  // Asks for the participants tracker of the meeting at its recording time.
  std::function<void(std::string meeting_id, std::int64_t active_ms)> track_participants;
  // Shows the meeting-detected popup.
  std::function<void(records::DetectPayload payload)> show_popup;
};

// The detector's state and one check of it; the loop below runs a check per period.
// `clock`'s steady time measures how long the microphone has been free (a wall-clock
// jump never ends a call early); the recording's own times are wall-clock, as stored.
// The tracker belongs to one recording: it starts afresh when the recording meeting
// changes, even between two checks, and a stretch of failed reads counts toward no end.
class CallDetector {
 public:
  CallDetector(state::App& app, DetectorDeps deps, runtime::Clock& clock);

  void check();

  // For tests: what the detector keeps between checks.
  const CallEndTracker& tracker() const { return tracker_; }
  bool popup_shown() const { return popup_shown_; }

 private:
  struct RecordingView {
    std::string meeting_id;
    ipc::ChannelPtr on_capture;
    std::int64_t active_ms = 0;
  };
  std::optional<RecordingView> current_recording();
  void forget_recording();
  std::int64_t clock_ms() const;

  state::App& app_;
  DetectorDeps deps_;
  runtime::Clock& clock_;
  std::chrono::steady_clock::time_point started_;
  CallEndTracker tracker_;
  std::string tracked_meeting_;  // the recording the tracker belongs to, empty without one
  bool popup_shown_ = false;
  bool was_paused_ = false;
  std::uint32_t tick_count_ = 0;
  bool holders_failing_ = false;  // the "disabled" line is written once per failing stretch
};

// Checks every kDetectorPeriod of `clock` (the first one period after the start) until
// `stop`.
void run_call_detector(state::App& app, DetectorDeps deps, runtime::Clock& clock, std::stop_token stop);

// The titles of the visible top-level X11 windows, over one connection made when first
// needed and again after it broke; none without a display.
std::function<std::vector<std::string>()> x11_window_titles();

}  // namespace orvane::detect
