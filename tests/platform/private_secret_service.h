// A private D-Bus session bus for one test, optionally with a real Secret Service on it
// (gnome-keyring-daemon, unlocked, its keyrings in the test's folder), and a way to run a
// test of this binary in a fresh process whose environment names that bus.
//
// libsecret always talks over the process's own session bus connection, which GLib opens
// once from DBUS_SESSION_BUS_ADDRESS; so code under test sees a private bus only in a new
// process. Nothing of the user's desktop session is touched: the daemons and the child get
// a scrubbed environment, the bus has no activatable services, and every process started
// here is stopped by its pid (and dies with the test process if that ends first).
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/freeze_process.h"

namespace orvane::test {

// The full path of an installed program, or nothing.
inline std::optional<std::string> find_program(std::string_view name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Starts `program` with `args` and exactly the environment `env`; standard input, output
// and error from the given descriptors (-1: /dev/null). The child gets SIGTERM when the
// test process ends.
inline std::expected<pid_t, std::string> start_process(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env,
                                                       int in_fd, int out_fd, int err_fd) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(null_fd);
    return std::unexpected("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  return pid;
}

inline void stop_process(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // a stopped process acts on SIGTERM only once continued
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

class PrivateSecretService {
 public:
  static bool dbus_available() { return find_program("dbus-daemon").has_value(); }
  static bool keyring_available() { return find_program("gnome-keyring-daemon").has_value(); }

  // `dir` holds the daemons' files and logs; the sockets go to a short folder of their
  // own, as a socket path is limited to 107 bytes.
  explicit PrivateSecretService(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    char run[] = "/tmp/orvane-bus-XXXXXX";
    if (::mkdtemp(run) != nullptr) run_ = run;
  }
  ~PrivateSecretService() {
    stop_process(keyring_pid_);
    stop_process(bus_pid_);
    std::error_code ignored;
    if (!run_.empty()) std::filesystem::remove_all(run_, ignored);
  }
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  // Starts the bus; its address is address() afterwards.
  std::expected<void, std::string> start_bus() {
    auto program = find_program("dbus-daemon");
    if (!program) return std::unexpected("dbus-daemon not installed");
    if (run_.empty()) return std::unexpected("no folder for the bus socket");
    const std::filesystem::path conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << run_.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    const int log =
        ::open((dir_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The address goes to standard output, a pipe; the chatter to the log.
    auto pid =
        start_process(*program, {"--config-file=" + conf.string(), "--nofork", "--print-address=1"},
                      {"PATH=/usr/bin:/bin"}, -1, out[1], log);
    ::close(log);
    if (!pid) {
      ::close(out[0]);
      ::close(out[1]);
      return std::unexpected(pid.error());
    }
    bus_pid_ = *pid;
    ::close(out[1]);
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos)
      return std::unexpected("dbus-daemon printed no address");
    address_ = line.substr(0, line.find('\n'));
    return {};
  }

  // Starts an unlocked gnome-keyring with only its secrets component, and waits until it
  // owns org.freedesktop.secrets.
  std::expected<void, std::string> start_keyring() {
    auto program = find_program("gnome-keyring-daemon");
    if (!program) return std::unexpected("gnome-keyring-daemon not installed");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
    const int log =
        ::open((dir_ / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = start_process(*program, {"--foreground", "--unlock", "--components=secrets"},
                             daemon_env(), in[0], log, log);
    ::close(log);
    ::close(in[0]);
    if (!pid) {
      ::close(in[1]);
      return std::unexpected(pid.error());
    }
    keyring_pid_ = *pid;
    // --unlock reads the login password from standard input up to its end.
    const std::string_view password = "orvane-test";
    [[maybe_unused]] ssize_t n = ::write(in[1], password.data(), password.size());
    ::close(in[1]);
    return wait_for_name("org.freedesktop.secrets", std::chrono::seconds(5));
  }

  // Freezes the keyring (SIGSTOP): it keeps its name on the bus but answers nothing.
  void freeze_keyring() {
    if (keyring_pid_ > 0) (void)test::freeze_process(keyring_pid_);
  }

  const std::string& address() const { return address_; }

  // The environment of a desktop session on this bus, with its own home and folders.
  std::vector<std::string> daemon_env() const {
    for (const char* sub : {"home", "data", "config"})
      std::filesystem::create_directories(dir_ / sub);
    return {"PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + run_.string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + address_};
  }

 private:
  std::expected<void, std::string> wait_for_name(const char* name,
                                                 std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (c == nullptr) {
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected("connect to the test bus: " + text);
    }
    bool owned = false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!owned && std::chrono::steady_clock::now() < until) {
      GVariant* reply = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
          1000, nullptr, nullptr);
      if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    if (!owned) return std::unexpected(std::string(name) + " did not appear on the test bus");
    return {};
  }

  std::filesystem::path dir_;
  std::filesystem::path run_;  // 0700 from mkdtemp; the sockets and XDG_RUNTIME_DIR
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

struct ChildResult {
  int exit_code = -1;  // -1: killed or timed out
  std::string output;  // its standard output and error
};

// Runs the test `filter` of this binary in a new process with exactly `env`, waiting at
// most `timeout`.
inline ChildResult run_test_in_child(const std::string& filter, const std::vector<std::string>& env,
                                     const std::filesystem::path& log,
                                     std::chrono::milliseconds timeout) {
  ChildResult result;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The child body is a disabled test, so that a normal run does not list it as skipped.
  auto pid = start_process(self, {"--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"}, env, -1, log_fd, log_fd);
  ::close(log_fd);
  if (!pid) {
    result.output = pid.error();
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(*pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    pid_t p = *pid;
    ::kill(p, SIGKILL);
    ::waitpid(p, &status, 0);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  return result;
}

}  // namespace orvane::test
