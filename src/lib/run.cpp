#include "lib/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "auth/session_store.h"
#include "commands/auth.h"
#include "commands/byok.h"
#include "commands/library.h"
#include "commands/meeting.h"
#include "commands/retranscribe.h"
#include "commands/settings.h"
#include "commands/summary.h"
#include "commands/sync.h"
#include "lib/automation.h"
#include "lib/hooks.h"
#include "lib/launch.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "net/http.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "update/plugin.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/time.h"

namespace orvane::lib {
using host::app_data_dir;
using host::process_env;
using host::roaming_app_data_dir;
using ipc::Answer;
using ipc::Call;
using ipc::permission_tables;

using host::EnvLookup;
using state::App;
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// What the context thread hands back: the context, or why it could not be built.
struct ContextJob {
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto permissions = permission_tables();
    if (!permissions) {
      job->error = permissions.error();
      return nullptr;
    }
    job->context = AppContext{app_config(), *std::move(permissions)};
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. A
// failure ends the process through `fatal`.
AppContext build_context_on_own_thread(const std::function<void(std::string_view)>& fatal) {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + util::error_message(err));
    std::_Exit(101);
  }
  pthread_setname_np(thread, "orvane-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    fatal("the generated application context panicked during creation: " + job.error);
    std::_Exit(101);
  }
  return *std::move(job.context);
}

}  // namespace

std::string log_start_line(std::chrono::system_clock::time_point now,
                           std::chrono::seconds utc_offset, std::string_view version) {
  std::string line = "\n[orvane] started ";
  line += util::format_rfc3339(now, utc_offset);
  line += " v";
  line += version;
  line += '\n';
  return line;
}

int init_console_or_log_file(bool console, const EnvLookup& env, int stdout_fd, int stderr_fd,
                             std::chrono::system_clock::time_point now) {
  if (console) return -1;
  auto dir = roaming_app_data_dir(env);
  if (!dir) return -1;
  const std::filesystem::path log = *dir / "orvane.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int first_stderr = ::fcntl(stderr_fd, F_DUPFD_CLOEXEC, 0);
  // Each step may fail on its own; the next one is tried anyway.
  if (::dup2(fd, stderr_fd) < 0 && first_stderr >= 0) {
    ::close(first_stderr);
    first_stderr = -1;
  }
  (void)::dup2(fd, stdout_fd);
  if (fd != stderr_fd && fd != stdout_fd) ::close(fd);
  (void)util::write_all(stderr_fd, log_start_line(now, util::local_utc_offset(now), ORVANE_VERSION));
  return first_stderr;
}

int init_console_or_log_file() {
  const bool console = ::isatty(STDERR_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1;
  return init_console_or_log_file(console, process_env(), STDOUT_FILENO, STDERR_FILENO,
                                  std::chrono::system_clock::now());
}

FatalDialogText fatal_dialog_text(std::string_view message) {
  return {"Orvane could not start", "Orvane could not start", std::string(message)};
}

void exit_fatal(std::string_view message, int first_stderr, const FatalNotice& notice) {
  util::log_line(message);
  if (first_stderr >= 0) (void)util::write_all(first_stderr, std::string(message) + "\n");
  if (notice) notice(message);
  std::_Exit(101);
}

int run(Desktop& desktop, FatalNotice notice) {
  const int first_stderr = init_console_or_log_file();
  // Before anything opens the database or starts a task: a copy that runs on the same
  // data keeps it, and this start only brings that copy's window forward (or, when that
  // copy is ending, waits for it to end).
  InstanceClaim instance = claim_data_folder(app_data_dir());
  if (instance.end_with) return *instance.end_with;
  const auto fatal = [first_stderr, &notice](std::string_view message) {
    exit_fatal(message, first_stderr, notice);
  };
  const AppContext context = build_context_on_own_thread(fatal);

  runtime::Runtime runtime;
  runtime::SystemClock clock;
  App app{desktop.shell(), runtime, clock, [] { return app_data_dir(); }};
  std::string update_endpoint =
      context.config.updater.endpoints.empty() ? std::string() : context.config.updater.endpoints.front();
  std::string update_key = context.config.updater.pubkey;
  if (desktop.automation()) {
    auto settings = automation_settings();
    if (!settings) {
      util::log_line("[automation] " + settings.error());
      return 1;
    }
    app.addresses = settings->services;
    update_endpoint = settings->page.update_endpoint;
    if (!settings->updater.pubkey.empty()) update_key = settings->updater.pubkey;
  }
  const std::shared_ptr<update::Updater> updater =
      update::make_updater(update_endpoint, update_key, desktop.automation());
  // Managed state and command bodies: each subsystem adds its own here as it lands
  // (the meeting state of the recorder holding Idle comes first).
  register_immediate_commands(app.commands);
  commands::register_meeting_commands(app.commands);
  app.session_file = auth::user_session_file();
  commands::register_auth_commands(app.commands);
  commands::register_transcription_commands(app.commands);
  commands::register_library_commands(app.commands);
  commands::register_sync_commands(app.commands);
  commands::register_settings_commands(app.commands);
  install_hooks(app);
  commands::register_summary_commands(app.commands);
  commands::register_byok_commands(app.commands);

  serve_later_starts(instance, app);

  // The launch check's answer, read from the stored session while the window system
  // starts; read here when no thread can be had.
  std::future<std::string> launch;
  try {
    launch = std::async(std::launch::async, [&app] { return launch_facts_json(app.session_file, app.clock); });
  } catch (const std::system_error&) {
    launch = std::async(std::launch::deferred, [&app] { return launch_facts_json(app.session_file, app.clock); });
  }
  const int code = desktop.run(
      context,
      [&app, &updater](Call call, Answer answer) {
        if (update::is_updater_call(call.command)) {
          update::run_updater_call(app, updater, std::move(call), std::move(answer));
          return true;
        }
        if (update::is_restart_call(call.command)) {
          update::run_restart_call(app, std::move(answer));
          return true;
        }
        return invoke_handler(app, std::move(call), std::move(answer));
      },
      [&app](std::string_view label, WindowEvent event) { on_window_event(app, label, event); },
      [&app, &fatal] { setup_app(app, fatal); }, [&launch] { return launch.get(); }, fatal);
  // No window shows any more: a later start must find nothing listening, and waits for
  // this copy to end instead.
  if (instance.listener) instance.listener->stop();
  // A request waiting on a slow service would hold the end up for as long as its time
  // limit; what it did not send stays queued for the next start.
  net::cancel_all_requests();
  // Tasks may still use the handle: let them finish before it goes.
  runtime.shutdown();
  // Replaces the process; returns only when that failed, and then the program ends.
  if (app.relaunch_requested.load()) desktop.shell().restart();
  return code;
}

}  // namespace orvane::lib
