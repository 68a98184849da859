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

#include "lib/app.h"
#include "lib/dispatcher.h"
#include "library/app_folder.h"
#include "platform/linux/settings_launcher.h"
#include "state/meeting_state.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::commands {
namespace {

template <class T>
using Fixed = std::expected<T, std::string>;

Fixed<lib::JsonText> fixed(std::string_view json) { return lib::JsonText{std::string(json)}; }

}  // namespace

std::expected<bool, std::string> is_first_run(lib::App& app) {
  auto dir = library::resolve_app_folder(app);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  return ::stat((*dir / kOnboardingMarker).c_str(), &st) != 0;
}

std::expected<void, std::string> mark_onboarding_complete(lib::App& app) {
  auto dir = library::resolve_app_folder(app);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = library::create_folder(*dir); !made) return std::unexpected(made.error());
  const int fd = ::open((*dir / kOnboardingMarker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  ::close(fd);
  return {};
}

void relaunch_app(lib::App& app, const RecorderDeps& deps) {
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
  cv.wait(lock, app.runtime.stop_token(), [] { return false; });
}

void register_platform_commands(lib::CommandRegistry& commands) {
  register_platform_commands(commands, RecorderDeps::system());
}

void register_platform_commands(lib::CommandRegistry& commands, RecorderDeps deps) {
  commands.add<"calendar_status">([](lib::App&) { return fixed("\"unavailable\""); });
  commands.add<"calendar_request_access">([](lib::App&) { return fixed("false"); });
  commands.add<"calendar_upcoming">([](lib::App&, std::optional<double>) { return fixed("[]"); });
  commands.add<"system_audio_asked">([](lib::App&) { return fixed("true"); });
  commands.add<"request_system_audio">([](lib::App&) { return fixed("null"); });
  commands.add<"request_participants_permission">([](lib::App&) { return fixed("false"); });
  commands.add<"open_system_settings_screen">([](lib::App&) { return fixed("null"); });
  commands.add<"open_system_settings_audio_capture">([](lib::App&) { return fixed("null"); });
  commands.add<"open_system_settings_mic">([](lib::App&) -> std::expected<void, std::string> {
    if (auto started = platform::start_settings_tool(platform::sound_settings_tools()); !started) {
      return std::unexpected("failed to open settings: " + util::os_error_text(started.error()));
    }
    return {};
  });
  commands.add<"is_first_run">([](lib::App& app) { return is_first_run(app); });
  commands.add<"mark_onboarding_complete">([](lib::App& app) { return mark_onboarding_complete(app); });
  commands.add<"relaunch_app">([deps = std::move(deps)](lib::App& app) -> std::expected<void, std::string> {
    relaunch_app(app, deps);
    return {};
  });
}

}  // namespace orvane::commands
