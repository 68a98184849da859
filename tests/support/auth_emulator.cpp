/*
 * Runs the Firebase Authentication emulator as a child process in its own process group and talks
 * to it over loopback HTTP. Starting it checks the suite's lock and the installed program, writes
 * the settings with fresh ports, forks, and polls until the auth port answers, with up to three
 * attempts when the child exits early. From the fork on, the object owns the process id, and
 * stopping it or destroying it ends the whole group. User calls go through one shared HTTP client
 * and turn transport failures and refusals into error strings.
 */
#include "support/auth_emulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "net/http.h"
#include "support/ctest_lock.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// Node starts slowly on a loaded machine: the wait is generous, and it ends early when
// the emulator exits.
constexpr auto kStartLimit = 600s;
// How long the emulator may take to leave after SIGTERM before its group is killed.
constexpr auto kStopLimit = 30s;

// Built on first use and not at program start, so that start() has already run net::init_curl()
// when the first poll creates it.
const net::Client& client() {
  static const net::Client c(net::ClientOptions{.request_timeout = std::chrono::seconds(30)});
  return c;
}

// Only composes the path from the directory set at build time; start() checks that the program is
// there.
std::filesystem::path firebase_program() {
  return std::filesystem::path(ORVANE_AUTH_EMULATOR_DIR) / "node_modules" / ".bin" / "firebase";
}

// A port nobody listens on now. The emulator binds it a moment later; a start that loses
// it to another process exits, and start() tries again with other ports.
std::expected<int, std::string> free_port() {
  // Close-on-exec keeps the probing socket out of any program that another thread might start
  // meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  // The zeroed port asks the kernel to choose a free one; getsockname then writes the chosen port
  // back into the same structure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  // The socket is closed before this check, so neither outcome leaks it.
  if (!ok) return std::unexpected(std::string("bind to a free port failed"));
  return ntohs(addr.sin_port);
}

// Keeps the last 3000 bytes, where the cause of an exit usually stands: a log of 5000 bytes is
// returned from offset 2000. A log that cannot be opened gives an empty string.
std::string tail_of(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

// The emulator's settings: the auth emulator and the hub and logging services it always
// starts, each on its own port, and no UI (it would be downloaded).
void write_settings(const std::filesystem::path& dir, const std::array<int, 3>& ports) {
  json::Value emulators = json::Value::object();
  // Matched to the ports by position. The auth emulator must stay first, because start() polls and
  // hands out ports[0].
  const char* names[] = {"auth", "hub", "logging"};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    emulators[names[i]] = json::Value{{"host", "127.0.0.1"}, {"port", ports[i]}};
  }
  emulators["ui"] = json::Value{{"enabled", false}};
  emulators["singleProjectMode"] = true;
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the emulator is started to read it.
  std::ofstream(dir / "firebase.json") << json::write_value(json::Value{{"emulators", emulators}});
}

// Starts the program in `dir`, where it finds firebase.json, with its output going to `log`.
// Returns the child's id, or -1 when the fork fails. The child leads its own group, which is what
// lets end_group reach the processes it starts.
pid_t spawn(const std::filesystem::path& dir, const std::filesystem::path& log) {
  const std::string program = firebase_program().string();
  const std::string home = (dir / "home").string();
  std::filesystem::create_directories(home);
  const pid_t pid = ::fork();
  // The parent, or a failed fork, leaves here; the rest runs in the child alone. The child ends in
  // exec or _exit and never returns, or a second copy of the test program would run on.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  // Truncated on each start, so the log holds the output of the latest attempt only.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = ::open("/dev/null", O_RDONLY);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  if (null >= 0) ::dup2(null, 0);
  // Its own home keeps the user's Firebase login and settings out; no update check.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("NO_UPDATE_NOTIFIER", "1", 1);
  ::setenv("FIREBASE_CLI_DISABLE_UPDATE_CHECK", "1", 1);
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  ::unsetenv("FIREBASE_TOKEN");
  ::execl(program.c_str(), program.c_str(), "emulators:start", "--only", "auth", "--project",
          std::string(AuthEmulator::kProject).c_str(), nullptr);
  ::_exit(127);
}

// A negative id signals the whole group, not just its leader. SIGTERM comes first so that the
// emulator can shut down by itself; the leader is then polled and reaped.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  // With WNOHANG a result of 0 means that the child is still running. Its id or an error ends the
  // loop, so a child that has already been reaped does not cause a wait of 30 s.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Whatever it started in its group goes with it.
  ::kill(-pid, SIGKILL);
}

// A refused connection and any status but 200 both count as not ready yet, so the caller simply
// asks again.
bool answers(int port) {
  auto answer = client().send(net::Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  return answer && answer->status == 200;
}

}  // namespace

std::expected<std::unique_ptr<AuthEmulator>, std::string> AuthEmulator::start(const std::filesystem::path& dir) {
  // Comes before any file or process is made, so a refused run leaves nothing behind.
  if (auto refused = refused_without_lock("auth_emulator", "ORVANE_AUTH_EMULATOR_SUITES")) {
    return std::unexpected(*refused);
  }
  if (!std::filesystem::exists(firebase_program())) {
    return std::unexpected("the Firebase Authentication emulator is not installed: " + firebase_program().string() +
                           " is missing (run `npm ci` in tests/emulator, as scripts/test does)");
  }
  net::init_curl();
  std::filesystem::create_directories(dir);
  std::string last_log;
  // Another attempt is made only when the emulator exits before answering, as it does when it
  // loses a port. A failed fork, a failed port search and a timeout return at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::array<int, 3> ports{};
    for (int& port : ports) {
      auto free = free_port();
      if (!free) return std::unexpected(free.error());
      port = *free;
    }
    // Written again on each attempt, because the ports have just been drawn anew.
    write_settings(dir, ports);
    const std::filesystem::path log = dir / "emulator.log";
    const pid_t pid = spawn(dir, log);
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    // From here the object owns the child, so the error return below ends the process through the
    // destructor. The constructor is private, which rules out make_unique.
    std::unique_ptr<AuthEmulator> emulator(new AuthEmulator(pid, ports[0], log));
    const auto end = std::chrono::steady_clock::now() + kStartLimit;
    bool exited = false;
    while (std::chrono::steady_clock::now() < end) {
      if (answers(ports[0])) return emulator;
      int status = 0;
      // Checked after each failed poll, so an early exit is noticed within about a tenth of a
      // second instead of after the full limit. This call also reaps the child.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // The id has been reaped and the system may give it to another process, so the destructor
        // must not signal it.
        emulator->pid_ = -1;
        ::kill(-pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    // Read now, because the next attempt truncates the log; after the last attempt this text goes
    // into the error.
    last_log = tail_of(log);
    if (!exited) {
      return std::unexpected("the Firebase Authentication emulator did not answer within " +
                             std::to_string(kStartLimit.count()) + " s; its output:\n" + last_log);
    }
  }
  return std::unexpected("the Firebase Authentication emulator exited before it answered; its output:\n" + last_log);
}

AuthEmulator::~AuthEmulator() { stop(); }

void AuthEmulator::stop() {
  // Nothing is running when the id is not positive. Resetting it below makes the destructor's call
  // after an explicit stop() harmless.
  if (pid_ <= 0) return;
  end_group(pid_);
  pid_ = -1;
}

std::string AuthEmulator::auth_base() const {
  // The host name of the real service becomes the first part of the path, so one port serves both
  // this base and the token base.
  return "http://127.0.0.1:" + std::to_string(port_) + "/identitytoolkit.googleapis.com";
}

std::string AuthEmulator::token_base() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/securetoken.googleapis.com";
}

std::expected<EmulatorUser, std::string> AuthEmulator::sign_up(std::string_view email, std::string_view password) const {
  // returnSecureToken asks for the ID and refresh tokens that are read from the answer below.
  json::Value body{{"email", std::string(email)}, {"password", std::string(password)}, {"returnSecureToken", true}};
  auto answer = client().send(net::Request{.method = "POST",
                                           .url = auth_base() + "/v1/accounts:signUp?key=emulator-key",
                                           .headers = {{"content-type", "application/json"}},
                                           .body = json::write_value(body)});
  // The three errors keep apart a request that never got through, a refusal with its body, and an
  // answer that is not JSON.
  if (!answer) return std::unexpected("sign-up not sent: " + answer.error().text());
  if (answer->status != 200) return std::unexpected("sign-up refused: " + answer->body);
  auto user = json::parse_value(answer->body);
  if (!user) return std::unexpected("sign-up answer not JSON: " + user.error());
  return EmulatorUser{(*user)["localId"].get<std::string>(), (*user)["idToken"].get<std::string>(),
                      (*user)["refreshToken"].get<std::string>()};
}

// The emulator takes the "owner" bearer as the project's administrator.
std::expected<std::string, std::string> AuthEmulator::admin(std::string_view call, std::string body) const {
  auto answer = client().send(net::Request{
      .method = "POST",
      .url = auth_base() + "/v1/projects/" + std::string(kProject) + "/" + std::string(call),
      .headers = {{"content-type", "application/json"}, {"authorization", "Bearer owner"}},
      .body = std::move(body)});
  if (!answer) return std::unexpected(std::string(call) + " not sent: " + answer.error().text());
  if (answer->status != 200) return std::unexpected(std::string(call) + " refused: " + answer->body);
  return std::move(answer->body);
}

std::expected<void, std::string> AuthEmulator::disable_user(std::string_view local_id) const {
  // The account stays in place with its password, so a later sign-in is refused as disabled and
  // not as unknown.
  auto done = admin("accounts:update", json::write_value({{"localId", std::string(local_id)}, {"disableUser", true}}));
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> AuthEmulator::delete_user(std::string_view local_id) const {
  // Removes the account itself, so a later sign-in with its address finds no such user.
  auto done = admin("accounts:delete", json::write_value({{"localId", std::string(local_id)}}));
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace orvane::test
