/*
 * Answers the front end's platform commands, mostly with ready-made JSON; real work is done only
 * to open a sound settings tool, to test for or write the onboarding marker, and to restart. Both
 * marker commands find their folder through settings::resolve_app_folder, so one sees what the
 * other wrote. A restart spans threads: the command stops the recording, sets
 * app.relaunch_requested, quits the event loop and then blocks until the runtime asks it to stop.
 */
#include "commands/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "platform/settings_launcher.h"
#include "settings/app_folder.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::commands {
namespace {

template <class T>
using Fixed = std::expected<T, std::string>;

// The text goes out as it stands, so a JSON string must bring its own quotes: "unavailable" is
// passed with them, false and null without.
Fixed<ipc::JsonText> fixed(std::string_view json) { return ipc::JsonText{std::string(json)}; }

}  // namespace

std::expected<bool, std::string> is_first_run(state::App& app) {
  auto dir = settings::resolve_app_folder(app);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  // Any failure of stat counts as a first run, not just a missing marker.
  return ::stat((*dir / kOnboardingMarker).c_str(), &st) != 0;
}

std::expected<void, std::string> mark_onboarding_complete(state::App& app) {
  auto dir = settings::resolve_app_folder(app);
  if (!dir) return std::unexpected(dir.error());
  // The folder may not exist yet, and open creates only the file, not the folders above it.
  if (auto made = settings::create_folder(*dir); !made) return std::unexpected(made.error());
  const int fd = ::open((*dir / kOnboardingMarker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  ::close(fd);
  return {};
}

void relaunch_app(state::App& app, const RecorderDeps& deps) {
  // Having no meeting to stop is normal here, and any other failure is only logged, so the restart
  // goes ahead either way.
  if (auto stopped = stop_recording(app, deps); !stopped && stopped.error() != state::kNoMeeting) {
    util::log_line("[relaunch] stopping the recording failed: " + stopped.error());
  }
  // The restart itself happens in start-up, on the event-loop thread, after the runtime
  // has shut down: no task thread execs while others still run.
  app.relaunch_requested.store(true);
  app.shell.quit();
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a stray wake-up goes back to waiting and only a stop request on
  // the runtime's token ends it.
  cv.wait(lock, app.runtime.stop_token(), [] { return false; });
}

void register_platform_commands(state::CommandRegistry& commands) {
  register_platform_commands(commands, RecorderDeps::system());
}

void register_platform_commands(state::CommandRegistry& commands, RecorderDeps deps) {
  commands.add<"calendar_status">([](state::App&) { return fixed("\"unavailable\""); });
  commands.add<"calendar_request_access">([](state::App&) { return fixed("false"); });
  commands.add<"calendar_upcoming">([](state::App&, std::optional<double>) { return fixed("[]"); });
  commands.add<"system_audio_asked">([](state::App&) { return fixed("true"); });
  commands.add<"request_system_audio">([](state::App&) { return fixed("null"); });
  commands.add<"request_participants_permission">([](state::App&) { return fixed("false"); });
  commands.add<"open_system_settings_screen">([](state::App&) { return fixed("null"); });
  commands.add<"open_system_settings_audio_capture">([](state::App&) { return fixed("null"); });
  commands.add<"open_system_settings_mic">([](state::App&) -> std::expected<void, std::string> {
    if (auto started = platform::start_settings_tool(platform::sound_settings_tools()); !started) {
      return std::unexpected("failed to open settings: " + util::os_error_text(started.error()));
    }
    return {};
  });
  commands.add<"is_first_run">([](state::App& app) { return is_first_run(app); });
  commands.add<"mark_onboarding_complete">([](state::App& app) { return mark_onboarding_complete(app); });
  commands.add<"relaunch_app">([deps = std::move(deps)](state::App& app) -> std::expected<void, std::string> {
    relaunch_app(app, deps);
    return {};
  });
}

}  // namespace orvane::commands
