// The recording pill and the meeting-detected popup: two small windows that float above
// all others. Both are created hidden at start-up and are then only shown, hidden and
// moved. The pill shows a running recording while the main window lacks the focus; the
// popup announces a detected call.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/app.h"
#include "lib/shell.h"
#include "records/capture_event.h"

namespace orvane::lib {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPillWindow = "recording-pill";
inline constexpr std::string_view kDetectWindow = "meeting-detect";

// How long detection_dismiss keeps the popup silent.
inline constexpr std::int64_t kDetectSnoozeMs = 300'000;

WindowSpec recording_pill_window_spec();
WindowSpec detect_popup_window_spec();

// Create the window unless one with its label exists; the shell's error otherwise.
ShellResult create_recording_pill_window(App& app);
ShellResult create_detect_popup_window(App& app);

enum class WindowEvent { focus_gained, focus_lost, other };

// Listener for the events of every window: focus changes of "main" drive the pill.
void on_window_event(App& app, std::string_view label, WindowEvent event);
void on_main_window_focus_changed(App& app, bool focused);

// pill_show: marks the recording active and shows the pill unless the main window has
// the focus.
ShellResult show_recording_pill(App& app);
// pill_hide: marks the recording inactive and hides the pill.
ShellResult hide_recording_pill(App& app);
// pill_open_main: shows, restores and focuses the main window ("main window missing").
ShellResult open_main_window(App& app);
// Places the pill at the top right of the primary monitor the first time only, then
// shows it ("recording pill window missing").
ShellResult place_and_show_pill(App& app);

// detection_dismiss: silences the popup for kDetectSnoozeMs from now.
void dismiss_detection(App& app);

// Called by the call detector (any thread): unless snoozed, moves the popup to the top
// right of the primary monitor, sends it "detect-payload" and shows it without focus.
void show_detect_popup(App& app, records::DetectPayload payload);

}  // namespace orvane::lib
