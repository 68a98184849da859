#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/fd.h"
#include "util/log.h"
#include "util/os_error.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

// Takes the group's and others' permissions off `path` when it is of `type` (S_IFDIR,
// S_IFREG) and this user's; the owner's stay as they are. `follow`: a symbolic link there
// stands for what it points to.
void close_one(const fs::path& path, mode_t type, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno != ENOENT) util::log_line("[orvane] cannot close " + path.string() + " to other users: " + util::os_error_text(errno));
    return;
  }
  if ((st.st_mode & S_IFMT) != type || (st.st_mode & 07077) == 0) return;
  if (st.st_uid != ::geteuid()) {
    util::log_line("[orvane] " + path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
                   "); its permissions are left as they are");
    return;
  }
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    util::log_line("[orvane] cannot close " + path.string() + " to other users: " + util::os_error_text(errno));
  }
}

}  // namespace

void close_to_others(const fs::path& dir, std::span<const std::string_view> files,
                     std::span<const std::string_view> folders) {
  close_one(dir, S_IFDIR, true);
  for (const std::string_view name : files) close_one(dir / name, S_IFREG, false);
  for (const std::string_view name : folders) close_one(dir / name, S_IFDIR, false);
}

bool create_private_file(const fs::path& file) {
  const util::Fd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  return fd.fd >= 0;
}

}  // namespace orvane::platform
