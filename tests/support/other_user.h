// Runs a check as another user of the computer (uid and gid 65534, "nobody") in a forked
// child: what that user can reach of files the tests made as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace orvane::test {

inline constexpr uid_t kOtherUser = 65534;

// Whether this process can take another user's identity (it runs as root).
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// The exit code of `check` run as kOtherUser in a child; 126 when the identity could not be
// taken, 125 when there was no child.
inline int as_other_user(const std::function<int()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return 125;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(126);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 125;
  return WEXITSTATUS(status);
}

}  // namespace orvane::test
