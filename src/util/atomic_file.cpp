/*
 * Writes the new content to a temporary sibling and renames it over the target, keeping the first
 * error so that one branch cleans up after any failed step.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/fd.h"

namespace orvane::util {

std::expected<void, int> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  std::string name = file.string() + ".XXXXXX";
  std::vector<char> tmp(name.begin(), name.end());
  tmp.push_back('\0');
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  int err = 0;
  // The flush must come before the rename; otherwise a crash could leave the final name on a file
  // whose content never reached the disk.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
  // The close runs even after a failed write, but its error must not hide the earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.data(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.data());
    return std::unexpected(err);
  }
  // The new content is in place; flushing the folder only makes the rename durable.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace orvane::util
