#include "platform/instance_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::platform {
namespace {

// Whether this process could take the lock of `dir` now (and lets it go again).
bool free_here(const std::filesystem::path& dir) {
  auto lock = InstanceLock::try_acquire(dir);
  EXPECT_TRUE(lock) << lock.error();
  return lock && lock->has_value();
}

// A child that takes the lock of `dir`, says so on a pipe and waits to be killed.
pid_t holder(const std::filesystem::path& dir) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto lock = InstanceLock::try_acquire(dir);
    const char held = lock && lock->has_value() ? 'y' : 'n';
    (void)::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 0;
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(held, 'y');
  return child;
}

TEST(InstanceLockTest, OneHolderAtATimeAndAKilledHolderLetsGo) {
  test::TestDir dir;
  const pid_t child = holder(dir.path());
  EXPECT_FALSE(free_here(dir.path())) << "held by the child";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(free_here(dir.path())) << "the system dropped the lock of the killed child";
}

TEST(InstanceLockTest, HeldWithinTheProcessToo) {
  test::TestDir dir;
  auto first = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_FALSE(free_here(dir.path()));
  first->reset();
  EXPECT_TRUE(free_here(dir.path()));
}

// A restart replaces the process with exec: the new image must find the lock free. And a
// program the holder starts must not keep it once the holder has let go.
TEST(InstanceLockTest, ExecDoesNotCarryTheLock) {
  test::TestDir dir;
  const std::string file = (dir / std::string(kInstanceLockFile)).string();
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = InstanceLock::try_acquire(dir.path());
    if (!lock || !lock->has_value()) ::_exit(3);
    // flock(1) exits 0 when it takes the lock at once and 1 when it is held.
    ::execl("/usr/bin/flock", "flock", "-n", file.c_str(), "true", nullptr);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the image after exec found the lock held";

  auto lock = InstanceLock::try_acquire(dir.path());
  ASSERT_TRUE(lock && lock->has_value());
  auto sleeper = test::pulse_detail::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper) << sleeper.error();
  test::ChildProcess started(*sleeper);
  lock->reset();
  EXPECT_TRUE(free_here(dir.path())) << "the started program holds the lock";
}

TEST(InstanceLockTest, AFolderThatCannotHoldTheFileIsAnError) {
  test::TestDir dir;
  auto lock = InstanceLock::try_acquire(dir / "missing");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("os error"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace orvane::platform
