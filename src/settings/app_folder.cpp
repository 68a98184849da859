#include "settings/app_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "state/app.h"
#include "util/os_error.h"

namespace orvane::settings {

FolderResolution resolve_app_folder(state::App& app) {
  if (!app.app_data_dir) return std::unexpected(std::string("unknown path"));
  return app.app_data_dir();
}

std::expected<void, std::string> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace orvane::settings
