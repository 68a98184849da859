/*
 * Allows one holder at a time per folder through a non-blocking exclusive flock on a lock file,
 * which the kernel releases when the descriptor is closed or the process ends.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "util/os_error.h"

namespace orvane::platform {

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kInstanceLockFile;
  util::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.fd < 0) return std::unexpected(util::os_error_text(errno));
  int r;
  do {
    r = ::flock(fd.fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
  if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
  return std::unexpected(util::os_error_text(errno));
}

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::acquire_within(const std::filesystem::path& dir,
                                                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lock = try_acquire(dir);
    // The clock is read after an attempt, so a limit of 0 still tries once. With 120 ms, tries
    // fall near 0, 50, 100 and 150 ms, the last one past the limit.
    if (!lock || lock->has_value() || std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvane::platform
