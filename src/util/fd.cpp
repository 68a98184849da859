/*
 * Moves and closes owned descriptors and writes a buffer out in full, with -1 standing for nothing
 * owned.
 */
#include "util/fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvane::util {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    // Leaving -1 in the source keeps its destructor from closing the same descriptor a second
    // time.
    fd = std::exchange(other.fd, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orvane::util
