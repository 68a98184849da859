// File descriptors: an owner that closes one when it goes, and writing a whole buffer.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace orvane::util {

// Owns `fd` (when it is not negative) and closes it on destruction or reassignment.
struct Fd {
  int fd = -1;

  explicit Fd(int f) noexcept : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  // Gives up ownership without closing (for a caller that checks close() itself).
  int release() noexcept { return std::exchange(fd, -1); }
};

// Writes all `size` bytes at `data` to `fd`, resuming after a signal (EINTR) and after
// short writes. False with errno set when the system refuses; a write that takes no byte
// counts as EIO.
bool write_all(int fd, const void* data, std::size_t size);
inline bool write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace orvane::util
