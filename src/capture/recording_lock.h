// The lock a recording holds on "recordings/{id}.lock" for its whole life: an exclusive
// advisory lock (flock) that the system drops when the holding process ends, however it
// ends. The start-up recovery of another instance finds it held and leaves that
// recording's row and files alone; a lock left by a killed process is free again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::capture {

// `recordings_dir`/"{meeting_id}.lock".
std::filesystem::path recording_lock_path(const std::filesystem::path& recordings_dir, std::string_view meeting_id);

class RecordingLock {
 public:
  // The lock, or none when another open of the file holds it (another process, or another
  // recording of this one). The error is the system's text.
  static std::expected<std::optional<RecordingLock>, std::string> try_acquire(
      const std::filesystem::path& recordings_dir, std::string_view meeting_id);

  RecordingLock(RecordingLock&& other) noexcept;
  RecordingLock& operator=(RecordingLock&& other) noexcept;
  RecordingLock(const RecordingLock&) = delete;
  RecordingLock& operator=(const RecordingLock&) = delete;
  ~RecordingLock();  // release_and_remove()

  // Removes the lock file, then releases the lock: the recording is over (finished, or
  // its start failed). A process that dies holding it leaves the file, with the lock free.
  void release_and_remove();

 private:
  RecordingLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace orvane::capture
