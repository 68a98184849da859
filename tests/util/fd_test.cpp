/*
 * Checks that a descriptor owner closes exactly what it still holds, and that write_all delivers a
 * large buffer whole or fails with errno set.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/test_dir.h"
#include "util/read_file.h"

namespace orvane::util {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsAndNothingItGaveUp) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    Fd moved(std::move(write_end));
    EXPECT_EQ(write_end.fd, -1);
    EXPECT_EQ(moved.fd, pipe_fds[1]);
    // release hands the descriptor back to the test, so the end of the scope must leave this one
    // open while the moved one is closed.
    EXPECT_EQ(read_end.release(), pipe_fds[0]);
  }
  EXPECT_FALSE(is_open(pipe_fds[1]));
  EXPECT_TRUE(is_open(pipe_fds[0]));
  ::close(pipe_fds[0]);
}

TEST(WriteAll, WritesEveryByteOrSaysWhy) {
  test::TestDir dir;
  const std::string bytes(3 * 1024 * 1024 + 7, 'x');
  {
    Fd file(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file.fd, 0);
    EXPECT_TRUE(write_all(file.fd, bytes));
    EXPECT_TRUE(write_all(file.fd, "end", 3));
  }
  const auto back = read_whole_file(dir / "out");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), bytes.size() + 3);
  EXPECT_TRUE(*back == bytes + "end");

  Fd read_only(::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC));
  // Cleared first, so the EBADF below, the error for writing to a read-only descriptor, cannot be
  // left over from an earlier call.
  errno = 0;
  EXPECT_FALSE(write_all(read_only.fd, bytes));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace orvane::util
