/*
 * Each check asks for the microphone holders and then takes one of two paths. With a recording,
 * the holders feed the call-end tracker, and a detected end is sent to the capture channel before
 * the automatic stop is started. Without one, the holders and window titles are matched against
 * known calls, and a match may show the popup. The state kept between checks is unlocked, so
 * checks must run one after another.
 */
#include "detect/call_detector.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "detect/participants.h"
#include "platform/window_titles.h"
#include "records/capture_event.h"
#include "state/meeting_state.h"
#include "util/log.h"

namespace orvane::detect {

// `app` and `clock` are held by reference and must outlive the detector.
CallDetector::CallDetector(state::App& app, DetectorDeps deps, runtime::Clock& clock)
    : app_(app), deps_(std::move(deps)), clock_(clock), started_(clock.steady_now()) {}

std::int64_t CallDetector::clock_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - started_).count();
}

// Copies what check() needs, so the meeting is not touched after the lock is released. A pause
// still running is subtracted separately from the finished ones: started at 40000, 10000 paused in
// total, paused again at 90000 and now 100000 gives 50000 - 10000 = 40000 ms. The clamps absorb a
// wall clock that was set back.
std::optional<CallDetector::RecordingView> CallDetector::current_recording() {
  auto state = app_.meeting_state.lock();
  if (!state) return std::nullopt;  // a poisoned lock counts as no recording
  const auto* recording = std::get_if<state::Recording>(&**state);
  if (!recording) return std::nullopt;
  const auto& m = recording->meeting;
  const std::int64_t now = app_.clock.now_unix_ms();
  std::int64_t active = now - m.started_at_ms - m.paused_total_ms;
  if (m.paused_at) active -= std::max<std::int64_t>(now - *m.paused_at, 0);
  return RecordingView{m.meeting_id, m.on_capture, std::max<std::int64_t>(active, 0)};
}

// Leaves popup_shown_ alone, so a call that goes on after its recording stops is not offered
// again.
void CallDetector::forget_recording() {
  tracker_.clear();
  tracked_meeting_.clear();
  was_paused_ = false;
  tick_count_ = 0;
}

void CallDetector::check() {
  auto holders = deps_.list_holders();
  if (!holders) {
    // Not "nobody holds the microphone": a sound-server hiccup must not end a call. The
    // tracker and the popup state wait for the next answer.
    if (!holders_failing_) util::log_line("[detect] per-process mic API unavailable; call-end detection disabled");
    holders_failing_ = true;
    return;
  }
  // Reads the old flag and clears it in one step; the tracker needs to know below that checks were
  // missed.
  const bool after_outage = std::exchange(holders_failing_, false);
  std::vector<std::string> app_ids;
  app_ids.reserve(holders->size());
  for (auto& h : *holders) app_ids.push_back(std::move(h.app_id));

  if (auto recording = current_recording()) {
    if (recording->meeting_id != tracked_meeting_) {
      // Another meeting than at the last check, though no check saw it idle between.
      forget_recording();
      tracked_meeting_ = recording->meeting_id;
    }
    popup_shown_ = true;
    // Even ticks only, so every second check. The count restarts with each recording, which makes
    // its first check ask at once. This comes before the pause test and therefore goes on during a
    // pause.
    if (tick_count_ % 2 == 0 && deps_.track_participants)
      deps_.track_participants(recording->meeting_id, recording->active_ms);
    ++tick_count_;
    // Returning here keeps the tracker from seeing the microphone while paused; the first check
    // after resuming restarts it.
    if (state::is_meeting_paused(app_)) {
      was_paused_ = true;
      return;
    }
    const std::int64_t now = clock_ms();
    // A resume takes precedence over an outage, since the restart already begins from `now`.
    if (was_paused_) {
      was_paused_ = false;
      tracker_.restart(now);
    } else if (after_outage) {
      tracker_.recount_from(now);
    }
    if (auto ended = update_call_end_tracker(tracker_, app_ids, now)) {
      util::log_line("[detect] call ended: " + ended->name.value_or("call host") + " released the mic; stopping");
      // The event carries the name as found, possibly none; the "call host" fallback is for the
      // log alone.
      if (recording->on_capture)
        recording->on_capture->send(records::write_capture_event(records::CaptureEvent::CallEnded{ended->name}));
      if (deps_.start_auto_stop) deps_.start_auto_stop(recording->meeting_id);
    }
    return;
  }

  forget_recording();
  // A free microphone ends the stretch and allows the next popup, without reading any window
  // titles.
  if (app_ids.empty()) {
    popup_shown_ = false;
    return;
  }
  const std::vector<std::string> titles = deps_.window_titles ? deps_.window_titles() : std::vector<std::string>{};
  auto name = match_meeting_host(app_ids, titles);
  if (!name) {
    popup_shown_ = false;
    return;
  }
  // A call matched on checks 1 to 5 pops up on check 1 only; if check 6 finds no match, a match on
  // check 7 pops up again.
  if (popup_shown_) return;
  util::log_line("[detect] call detected: mic busy + " + *name);
  if (deps_.show_popup) deps_.show_popup(records::DetectPayload{"mic", *name, std::nullopt});
  popup_shown_ = true;
}

void run_call_detector(state::App& app, DetectorDeps deps, runtime::Clock& clock, std::stop_token stop) {
  CallDetector detector(app, std::move(deps), clock);
  while (clock.sleep_for(kDetectorPeriod, stop)) detector.check();
}

namespace {

// The titles over one X connection, made when first needed and again after it broke.
// Without a display (a Wayland session without XWayland, a console) there are none.
class TitleSource {
 public:
  // A failed connection leaves no reader, so the next call tries again. A failed read also yields
  // an empty list, and the reader is replaced only once it is no longer alive.
  std::vector<std::string> titles() {
    if (!reader_ || !reader_->alive()) {
      reader_.reset();
      auto reader = platform::WindowTitleReader::connect();
      if (!reader) return {};
      reader_ = std::move(*reader);
    }
    return reader_->titles().value_or(std::vector<std::string>{});
  }

 private:
  std::unique_ptr<platform::WindowTitleReader> reader_;
};

}  // namespace

// std::function needs a copyable target and TitleSource owns a unique_ptr, hence the shared_ptr;
// copies of the function share one connection.
std::function<std::vector<std::string>()> x11_window_titles() {
  auto titles = std::make_shared<TitleSource>();
  return [titles] { return titles->titles(); };
}

}  // namespace orvane::detect
