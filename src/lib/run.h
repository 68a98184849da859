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
  // empty: nothing). Gives the exit code.
  // True when an end-to-end test drives the program (--automation): it may then take its
  // service addresses from the test (lib/automation.h).
  virtual bool automation() const { return false; }
  virtual int run(const AppContext& context, std::function<bool(ipc::Call, ipc::Answer)> invoke,
                  std::function<void(std::string_view label, WindowEvent event)> on_window_event,
                  std::function<void()> setup, std::function<std::string()> launch_facts) = 0;
};

// The start line of a run that writes to the log file: an empty line, then
// "[orvane] started <local RFC 3339 time> v<version>".
std::string log_start_line(std::chrono::system_clock::time_point now,
                           std::chrono::seconds utc_offset, std::string_view version);

// Sends standard output and standard error to `orvane.log` unless `console` is true.
// The log lives in roaming_app_data_dir (from `env`); it is opened for appending,
// created with mode 0600 when missing, and becomes `stdout_fd` and `stderr_fd`; then the
// start line is written to `stderr_fd`. Every failure leaves the output as it was.
void init_console_or_log_file(bool console, const host::EnvLookup& env, int stdout_fd, int stderr_fd,
                              std::chrono::system_clock::time_point now);

// The same for this process: it has a console when standard error or standard output is
// a terminal.
void init_console_or_log_file();

// The whole start-up of the desktop program; returns the exit code when the event loop
// has ended.
int run(Desktop& desktop);

}  // namespace orvane::lib
