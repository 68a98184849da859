#include "lib/aux_windows.h"

#include <string>
#include <utility>

#include "util/log.h"

namespace orvane::lib {

using host::Shell;
using host::ShellResult;
using host::WindowSpec;
using state::App;

namespace {

constexpr int kPillWidth = 200, kPillHeight = 64;
constexpr int kPopupWidth = 360, kPopupHeight = 64;

// Moves `label` so that its left edge lies `right_margin` + `width` logical pixels left
// of the primary monitor's right edge and its top `top_margin` below the monitor's top.
// Every failure leaves the window where it is.
void place_top_right(Shell& shell, std::string_view label, int width, int right_margin, int top_margin) {
  auto monitor = shell.primary_monitor();
  if (!monitor || monitor->scale <= 0) return;
  const double left = monitor->x / monitor->scale;
  const double right = left + monitor->width / monitor->scale;
  const double top = monitor->y / monitor->scale;
  (void)shell.set_window_position(label, right - width - right_margin, top + top_margin);
}

ShellResult create_once(App& app, const WindowSpec& spec) {
  if (app.shell.has_window(spec.label)) return {};
  ShellResult made = app.shell.create_window(spec);
  // Start-up and a request may both find the window missing: one of them makes it.
  if (!made && app.shell.has_window(spec.label)) return {};
  return made;
}

void log_failure(std::string_view window, const ShellResult& made) {
  if (!made) util::log_line("[detect/" + std::string(window) + "] window creation failed: " + made.error());
}

}  // namespace

WindowSpec recording_pill_window_spec() {
  return {.label = std::string(kPillWindow),
          .page = "pill.html?window=pill",
          .title = "Orvane",
          .width = kPillWidth,
          .height = kPillHeight,
          .auxiliary = true};
}

WindowSpec detect_popup_window_spec() {
  return {.label = std::string(kDetectWindow),
          .page = "detect.html?window=detect",
          .title = "Orvane",
          .width = kPopupWidth,
          .height = kPopupHeight,
          .auxiliary = true};
}

ShellResult create_recording_pill_window(App& app) { return create_once(app, recording_pill_window_spec()); }
ShellResult create_detect_popup_window(App& app) { return create_once(app, detect_popup_window_spec()); }

void create_small_windows_after_first_screen(App& app) {
  app.shell.when_page_loaded(kMainWindow, [&app] {
    app.shell.when_page_drawn(kMainWindow, kSmallWindowsLimit, [&app] {
      log_failure("popup", create_detect_popup_window(app));
      log_failure("pill", create_recording_pill_window(app));
    });
  });
}

void on_window_event(App& app, std::string_view label, WindowEvent event) {
  if (label != kMainWindow || event == WindowEvent::other) return;
  on_main_window_focus_changed(app, event == WindowEvent::focus_gained);
}

void on_main_window_focus_changed(App& app, bool focused) {
  if (!app.shell.has_window(kPillWindow)) return;
  if (focused) {
    (void)app.shell.hide_window(kPillWindow);
  } else if (app.aux.pill_recording_active.load(std::memory_order_relaxed)) {
    (void)place_and_show_pill(app);
  }
}

ShellResult show_recording_pill(App& app) {
  app.aux.pill_recording_active.store(true, std::memory_order_relaxed);
  // While the main window has the focus the pill stays hidden; losing it shows the pill.
  if (app.shell.has_window(kMainWindow)) {
    auto focused = app.shell.is_window_focused(kMainWindow);
    if (focused && *focused) return {};
  }
  return place_and_show_pill(app);
}

ShellResult hide_recording_pill(App& app) {
  app.aux.pill_recording_active.store(false, std::memory_order_relaxed);
  if (!app.shell.has_window(kPillWindow)) return {};
  return app.shell.hide_window(kPillWindow);
}

ShellResult place_and_show_pill(App& app) {
  // Asked for before start-up made it: made now; its page shows as soon as it has loaded.
  if (ShellResult made = create_recording_pill_window(app); !made) {
    log_failure("pill", made);
    return std::unexpected("recording pill window missing");
  }
  // Only the first call places the pill, so a place the user drags it to afterwards stays.
  if (!app.aux.pill_positioned.exchange(true)) place_top_right(app.shell, kPillWindow, kPillWidth, 12, 44);
  return app.shell.show_window(kPillWindow);
}

ShellResult open_main_window(App& app) {
  if (!app.shell.has_window(kMainWindow)) return std::unexpected("main window missing");
  if (auto r = app.shell.show_window(kMainWindow); !r) return r;
  if (auto r = app.shell.unminimize_window(kMainWindow); !r) return r;
  return app.shell.focus_window(kMainWindow);
}

void dismiss_detection(App& app) {
  app.aux.detect_popup_snoozed_until_ms.store(app.clock.now_unix_ms() + kDetectSnoozeMs,
                                              std::memory_order_relaxed);
}

void show_detect_popup(App& app, records::DetectPayload payload) {
  if (app.clock.now_unix_ms() < app.aux.detect_popup_snoozed_until_ms.load(std::memory_order_relaxed)) return;
  if (ShellResult made = create_detect_popup_window(app); !made) {
    log_failure("popup", made);
    return;
  }
  // A popup made just now waits for its page: a payload sent before it listens is lost.
  app.shell.when_listening(kDetectWindow, "detect-payload", [&app, payload = std::move(payload)] {
    place_top_right(app.shell, kDetectWindow, kPopupWidth, 16, 40);
    app.shell.emit_to(kDetectWindow, "detect-payload", records::write_detect_payload(payload));
    (void)app.shell.show_window(kDetectWindow);
  });
}

}  // namespace orvane::lib
