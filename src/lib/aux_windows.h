// The recording pill and the meeting-detected popup: two small windows that float above
// all others. Both are created hidden at start-up, once the main window's page has drawn
// its first screen (or at once when one is asked for before that), and are then only
// shown, hidden and moved. The pill shows a running recording while the main window
// lacks the focus; the popup announces a detected call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "host/shell.h"
#include "records/capture_event.h"
#include "state/app.h"

namespace orvane::lib {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPillWindow = "recording-pill";
inline constexpr std::string_view kDetectWindow = "meeting-detect";

// How long detection_dismiss keeps the popup silent.
inline constexpr std::int64_t kDetectSnoozeMs = 300'000;

host::WindowSpec recording_pill_window_spec();
host::WindowSpec detect_popup_window_spec();

// How long after the main window's page has loaded the small windows wait at most for
// that page to report its first screen drawn.
inline constexpr std::chrono::milliseconds kSmallWindowsLimit{3000};

// Create the window unless one with its label exists; the shell's error otherwise.
host::ShellResult create_recording_pill_window(state::App& app);
host::ShellResult create_detect_popup_window(state::App& app);

// Creates the popup, then the pill, once the main window's page has drawn its first
// screen, or kSmallWindowsLimit after that page's load at the latest: until then the web
// process they share runs that page alone. A failed creation is logged.
void create_small_windows_after_first_screen(state::App& app);

enum class WindowEvent { focus_gained, focus_lost, other };

// Listener for the events of every window: focus changes of "main" drive the pill.
void on_window_event(state::App& app, std::string_view label, WindowEvent event);
void on_main_window_focus_changed(state::App& app, bool focused);

// pill_show: marks the recording active and shows the pill unless the main window has
// the focus.
host::ShellResult show_recording_pill(state::App& app);
// pill_hide: marks the recording inactive and hides the pill.
host::ShellResult hide_recording_pill(state::App& app);
// pill_open_main: shows, restores and focuses the main window ("main window missing").
host::ShellResult open_main_window(state::App& app);
// Places the pill at the top right of the primary monitor the first time only, then
// shows it; creates it first when it does not exist yet ("recording pill window missing"
// when that fails).
host::ShellResult place_and_show_pill(state::App& app);

// detection_dismiss: silences the popup for kDetectSnoozeMs from now.
void dismiss_detection(state::App& app);

// Called by the call detector (any thread): unless snoozed, moves the popup to the top
// right of the primary monitor, sends it "detect-payload" and shows it without focus. A
// popup not made yet is created at once and shown as soon as its page listens.
void show_detect_popup(state::App& app, records::DetectPayload payload);

}  // namespace orvane::lib
