// One running copy of the program per data folder: an exclusive advisory lock (flock) on
// "instance.lock" in that folder, held for the life of the process. The system drops it
// when the process ends, however it ends, so a crash never keeps the next start out; the
// descriptor is closed on exec, so a restart that replaces the process takes it afresh.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace orvane::platform {

inline constexpr std::string_view kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  // The lock on `dir`/instance.lock (the file is made when missing), or none when another
  // open of it holds the lock. The error is the system's text.
  static std::expected<std::optional<InstanceLock>, std::string> try_acquire(const std::filesystem::path& dir);
  // As try_acquire, trying again while another holds the lock, until `limit` has passed:
  // for a start that finds a copy ending, which lets go of it soon.
  static std::expected<std::optional<InstanceLock>, std::string> acquire_within(const std::filesystem::path& dir,
                                                                                std::chrono::milliseconds limit);

 private:
  explicit InstanceLock(util::Fd fd) : fd_(std::move(fd)) {}
  util::Fd fd_;
};

}  // namespace orvane::platform
