#include "host/device_id.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace orvane::host {
namespace fs = std::filesystem;

namespace {

// Result of looking at the file: its trimmed text, or absent (ENOENT), or an error.
struct ReadResult {
  std::optional<std::string> id;  // set when the file was read
  std::string error;              // set when it exists but cannot be read
};

ReadResult read_existing(const fs::path& file) {
  util::Fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return {};
    return {std::nullopt, "read device_id: " + util::error_message(errno)};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, "read device_id: " + util::error_message(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::optional<std::string_view> trimmed = util::trim_white_space(text);
  if (!trimmed) return {std::nullopt, "read device_id: stream did not contain valid UTF-8"};
  return {std::string(*trimmed), {}};
}

}  // namespace

std::expected<std::string, std::string> get_device_id(const fs::path& app_data_dir) {
  const fs::path file = app_data_dir / kDeviceIdFileName;

  // Only a missing file leads to a new identifier; any other failure keeps the identity.
  if (ReadResult r = read_existing(file); r.id) {
    return *std::move(r.id);
  } else if (!r.error.empty()) {
    return std::unexpected(std::move(r.error));
  }

  // One creator at a time, across threads and processes (flock belongs to the open file
  // description, so each call's own descriptor excludes the others).
  const fs::path lock_path = app_data_dir / (std::string(kDeviceIdFileName) + ".lock");
  util::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return std::unexpected("write device_id: " + util::error_message(errno));
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("write device_id: " + util::error_message(errno));
  }

  // Another caller may have created it while we waited.
  if (ReadResult r = read_existing(file); r.id) {
    return *std::move(r.id);
  } else if (!r.error.empty()) {
    return std::unexpected(std::move(r.error));
  }

  const std::string id = util::uuid_v4();
  if (auto written = util::replace_file_atomically(file, id); !written) {
    return std::unexpected("write device_id: " + util::error_message(written.error()));
  }
  util::log_line("[state] generated new device_id: " + id);
  return id;
}

std::expected<std::string, std::string> get_device_id(
    const std::expected<fs::path, std::string>& app_data_dir) {
  if (!app_data_dir) return std::unexpected("app_data_dir: " + app_data_dir.error());
  return get_device_id(*app_data_dir);
}

std::string device_id_or_unknown(const fs::path& app_data_dir) {
  return get_device_id(app_data_dir).value_or("unknown");
}

std::string device_id_or_unknown(const std::expected<fs::path, std::string>& app_data_dir) {
  return get_device_id(app_data_dir).value_or("unknown");
}

}  // namespace orvane::host
