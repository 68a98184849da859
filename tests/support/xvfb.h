// A private X server for tests: Xvfb started with -displayfd, so it picks a free display
// itself and tells us which, and ended by its pid when the fixture goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace orvane::test {

// Each object owns one child process. start() is the only way to get one, and copying is disabled
// because two destructors would signal and wait for the same pid.
class Xvfb {
 public:
  static std::expected<std::unique_ptr<Xvfb>, std::string> start() {
    int fds[2];
    // Close-on-exec keeps the pipe from leaking into other programs the test starts; a stray write
    // end would hide the end of file the loop below relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(std::string("fork failed"));
    }
    // The child leads a process group of its own, which lets the destructor signal the whole
    // group.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // From here every early return also ends and reaps the child. If Xvfb cannot be executed, the
    // child exits, the read returns 0 and the loop stops without using up its 20 seconds.
    std::unique_ptr<Xvfb> server(new Xvfb(pid));
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may arrive in pieces, so only the newline marks it complete. The deadline covers
    // all the reads together.
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') return std::unexpected(std::string("Xvfb did not report its display"));
    // "7\n" becomes ":7".
    number.pop_back();
    server->display_ = ":" + number;
    return server;
  }

  ~Xvfb() {
    ::kill(-pid_, SIGTERM);
    // Blocks until the server has exited, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace orvane::test
