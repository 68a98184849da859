// What the program needs of the window shell.
//
// The desktop program implements this with GTK and WebKitGTK (src/shell); tests use a
// fake. Everything here may be called from any thread unless it says otherwise; window
// operations are marshalled onto the event-loop thread by the implementation.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::host {

// A window the library creates itself (the recording pill and the detection popup).
struct WindowSpec {
  std::string label;
  std::string page;          // application page, e.g. "index.html?window=pill"
  std::string title;
  int width = 0, height = 0;  // inner size, logical pixels
  bool auxiliary = false;     // undecorated, transparent, keep-above, skip taskbar,
                              // hidden and unfocused when created, on all workspaces
};

struct Monitor {
  int x = 0, y = 0;           // physical pixels
  int width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

using ShellResult = std::expected<void, std::string>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `fn` on the event-loop thread, after the current event.
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Events: to every window, or to the windows of one label. `payload_json` is the
  // event's JSON text.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // Runs `fn` on the event-loop thread once the page of window `label` has finished its
  // first load (also when that load failed); after the current event when it already has
  // or when there is no such window.
  virtual void when_page_loaded(std::string_view label, std::function<void()> fn) = 0;

  // Runs `fn` on the event-loop thread once the page of window `label` has reported its
  // first screen drawn, or once `limit` has passed without that report, whichever comes
  // first; after the current event when it already has or when there is no such window.
  virtual void when_page_drawn(std::string_view label, std::chrono::milliseconds limit,
                               std::function<void()> fn) = 0;

  // Runs `fn` once the page of window `label` listens to `event`: at once, on the calling
  // thread, when it already does or when there is no such window; else on the event-loop
  // thread as soon as it starts to.
  virtual void when_listening(std::string_view label, std::string_view event, std::function<void()> fn) = 0;

  // Window operations by label. Errors carry the shell's own description; a label with
  // no window is reported by has_window() so callers can say what is missing.
  virtual bool has_window(std::string_view label) = 0;
  virtual ShellResult create_window(const WindowSpec& spec) = 0;
  virtual ShellResult show_window(std::string_view label) = 0;
  virtual ShellResult hide_window(std::string_view label) = 0;
  virtual ShellResult unminimize_window(std::string_view label) = 0;
  virtual ShellResult focus_window(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_window_focused(std::string_view label) = 0;
  virtual ShellResult set_window_position(std::string_view label, double logical_x, double logical_y) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Opens a URL in the user's browser (only schemes the opener allows).
  virtual ShellResult open_url(std::string_view url) = 0;
  // Replaces the process with a fresh start of the program; does not return on success.
  virtual void restart() = 0;
  // Ends the event loop after the current event, so that the program's run returns.
  virtual void quit() = 0;
};

}  // namespace orvane::host
