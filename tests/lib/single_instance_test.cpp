#include "lib/single_instance.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/instance_lock.h"
#include "platform/show_request.h"
#include "support/freeze_process.h"
#include "support/test_dir.h"

namespace orvane::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the copy that holds the data folder does when a later start asks.
enum class Holder {
  shows,       // listens and answers
  ending,      // its listener closes with the request waiting, and it ends soon after
  never_ends,  // holds on and listens no more
  stopped,     // listens but is stopped (SIGSTOP)
};

// The holder's listening socket made by hand, to close it exactly while a request waits.
int raw_listener(const fs::path& dir) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / std::string(platform::kShowRequestSocket)).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
    ::_exit(5);
  return fd;
}

// A child that takes the lock of `dir` and behaves as `kind`; returns once it holds it.
pid_t start_holder(const fs::path& dir, Holder kind) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto lock = platform::InstanceLock::try_acquire(dir);
    if (!lock || !lock->has_value()) ::_exit(3);
    std::unique_ptr<platform::ShowRequestListener> listener;
    int raw = -1;
    if (kind == Holder::ending) {
      raw = raw_listener(dir);
    } else if (kind != Holder::never_ends) {
      auto made = platform::ShowRequestListener::listen(dir);
      if (!made) ::_exit(4);
      listener = *std::move(made);
      listener->start([] {});
    }
    const char yes = 'y';
    (void)::write(ready[1], &yes, 1);
    if (kind == Holder::ending) {
      pollfd p{raw, POLLIN, 0};
      (void)::poll(&p, 1, 60000);
      ::close(raw);
      // The start is told before this copy lets go, as when a quit takes a moment.
      ::usleep(200'000);
      ::_exit(0);
    }
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  if (kind == Holder::stopped) EXPECT_TRUE(test::freeze_process(pid));
  return pid;
}

void end_holder(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A later start hands over only to a copy that answers; it waits for a copy that is
// ending and then runs itself; a copy that does not answer or does not end is left alone,
// and the start ends with a code that says it did not run.
TEST(ClaimDataFolderTest, ALaterStartHandsOverWaitsOrGivesUp) {
  // Generous limits where the holder answers or ends, short ones where it never does.
  struct Case {
    const char* what;
    Holder holder;
    std::chrono::milliseconds answer_limit;
    std::chrono::milliseconds ending_limit;
    std::optional<int> end_with;  // none: this start runs
  };
  const Case cases[] = {
      {"a copy that shows its window", Holder::shows, 30s, 1s, 0},
      {"a copy that is ending", Holder::ending, 30s, 60s, std::nullopt},
      {"a copy that does not end", Holder::never_ends, 30s, 1s, 1},
      {"a stopped copy", Holder::stopped, 1s, 30s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDir dir;
    const pid_t holder = start_holder(dir.path(), c.holder);
    InstanceClaim claim = claim_data_folder(dir.path(), c.answer_limit, c.ending_limit);
    EXPECT_EQ(claim.end_with, c.end_with);
    EXPECT_EQ(claim.lock.has_value(), !c.end_with.has_value());
    EXPECT_EQ(claim.listener != nullptr, !c.end_with.has_value());
    end_holder(holder);
  }
}

}  // namespace
}  // namespace orvane::lib
