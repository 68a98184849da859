// Start-up of the desktop program: where its diagnostic output goes, the application
// handle, the configuration built on a thread of its own, and the event loop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "host/app_dirs.h"
#include "host/shell.h"
#include "ipc/permissions.h"
#include "lib/app_config.h"
#include "lib/aux_windows.h"
#include "lib/dispatcher.h"
#include "state/app.h"

namespace orvane::lib {

// What the program hands its window system when it starts.
struct AppContext {
  AppConfig config;
  ipc::PermissionTables permissions;
};

// The window system of the desktop program, as start-up drives it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual host::Shell& shell() = 0;
  // Creates the configured windows, calls `setup` once on the event-loop thread before
  // any page call or window event is handled, then runs the event loop until the
  // program quits. Page calls go to `invoke` (false: no such command); window events to
  // `on_window_event`. `launch_facts` is called once, right before the main window is
  // made, for what its first document gets as window.__ORVANE__.launch (lib/launch.h;
  // empty: nothing). A window system that cannot be opened ends the start-up through
  // `fatal`. Gives the exit code.
  // True when an end-to-end test drives the program (--automation): it may then take its
  // service addresses from the test (lib/automation.h).
  virtual bool automation() const { return false; }
  virtual int run(const AppContext& context, std::function<bool(ipc::Call, ipc::Answer)> invoke,
                  std::function<void(std::string_view label, WindowEvent event)> on_window_event,
                  std::function<void()> setup, std::function<std::string()> launch_facts,
                  std::function<void(std::string_view message)> fatal) = 0;
};

// The start line of a run that writes to the log file: an empty line, then
// "[orvane] started <local RFC 3339 time> v<version>".
std::string log_start_line(std::chrono::system_clock::time_point now,
                           std::chrono::seconds utc_offset, std::string_view version);

// Sends standard output and standard error to `orvane.log` unless `console` is true.
// The log lives in roaming_app_data_dir (from `env`); it is opened for appending,
// created with mode 0600 when missing, and becomes `stdout_fd` and `stderr_fd`; then the
// start line is written to `stderr_fd`. Every failure leaves the output as it was.
// Returns a copy (close-on-exec) of what `stderr_fd` was before the log took its place,
// or -1 when it was kept.
int init_console_or_log_file(bool console, const host::EnvLookup& env, int stdout_fd, int stderr_fd,
                             std::chrono::system_clock::time_point now);

// The same for this process: it has a console when standard error or standard output is
// a terminal.
int init_console_or_log_file();

// Shows the message of a start-up that cannot go on, and returns once the user has closed
// it; without a display it returns at once.
using FatalNotice = std::function<void(std::string_view message)>;

// The texts of that message, as a native dialog shows them.
struct FatalDialogText {
  std::string title;
  std::string primary;
  std::string secondary;
};
FatalDialogText fatal_dialog_text(std::string_view message);

// The end of a start-up that cannot go on: `message` to standard error (the log), to
// `first_stderr` (the standard error the program was started with, when the log took its
// place; -1: none) and to `notice` (empty: none), then exit code 101. The log may be on
// a full disk, where nothing can be written.
[[noreturn]] void exit_fatal(std::string_view message, int first_stderr, const FatalNotice& notice);

// The whole start-up of the desktop program; returns the exit code when the event loop
// has ended, or 0 at once when another copy runs on the same data folder (it is asked to
// bring its main window forward). A start-up that cannot go on ends through exit_fatal with `notice`.
int run(Desktop& desktop, FatalNotice notice = {});

}  // namespace orvane::lib
