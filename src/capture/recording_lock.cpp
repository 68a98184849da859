/*
 * Turns an flock on a per-meeting file into an object owning the descriptor and the path.
 * try_acquire opens or creates the file, locks it without waiting and hands both to a
 * RecordingLock. Moves pass them on, and the object left with fd_ >= 0 removes the file and closes
 * the descriptor, which drops the lock.
 */
#include "capture/recording_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/os_error.h"

namespace orvane::capture {

namespace fs = std::filesystem;

fs::path recording_lock_path(const fs::path& recordings_dir, std::string_view meeting_id) {
  std::string name(meeting_id);
  name += ".lock";
  return recordings_dir / name;
}

std::expected<std::optional<RecordingLock>, std::string> RecordingLock::try_acquire(const fs::path& recordings_dir,
                                                                                   std::string_view meeting_id) {
  fs::path path = recording_lock_path(recordings_dir, meeting_id);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<RecordingLock>();
    return std::unexpected(util::os_error_text(err));
  }
  return std::optional<RecordingLock>(RecordingLock(fd, std::move(path)));
}

// Leaving -1 in the source keeps its destructor from deleting the file, as the temporary in
// try_acquire otherwise would.
RecordingLock::RecordingLock(RecordingLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RecordingLock& RecordingLock::operator=(RecordingLock&& other) noexcept {
  if (this != &other) {
    release_and_remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RecordingLock::~RecordingLock() { release_and_remove(); }

void RecordingLock::release_and_remove() {
  // -1 marks a moved-from or already released lock; a repeated call must not delete a file that a
  // later holder created under the same name.
  if (fd_ < 0) return;
  // Removed while still held, so nobody can take the old file's lock in between; whoever
  // opens the name afterwards makes a new file and finds the meeting no longer recording.
  std::error_code ignored;
  fs::remove(path_, ignored);
  ::close(std::exchange(fd_, -1));
}

}  // namespace orvane::capture
