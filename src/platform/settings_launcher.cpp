#include "platform/settings_launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace orvane::platform {

const std::vector<std::vector<std::string>>& sound_settings_tools() {
  static const std::vector<std::vector<std::string>> tools = {
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"pavucontrol"},
  };
  return tools;
}

std::expected<void, int> start_settings_tool(std::span<const std::vector<std::string>> tools) {
  int last_error = ENOENT;
  for (const auto& tool : tools) {
    if (tool.empty()) continue;
    std::vector<char*> argv;
    for (const std::string& a : tool) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc's posix_spawnp reports a failed exec (a missing program) as its result.
    const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc == 0) {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return {};
    }
    last_error = rc;
    if (rc != ENOENT && rc != EACCES) break;  // the program exists but cannot start: say so
  }
  return std::unexpected(last_error);
}

}  // namespace orvane::platform
