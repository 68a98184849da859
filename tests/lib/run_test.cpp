#include "lib/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/window_titles.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"
#include "support/xvfb.h"

namespace orvane::lib {

using host::EnvLookup;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_fd(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(LogStartLine, EmptyLineThenTheLocalTimeAndVersion) {
  // 08:15:02.1234567 UTC on 2025-03-04, one hour east of UTC.
  const auto t = sys_days{2025y / 3 / 4} + 8h + 15min + 2s + nanoseconds(123456700);
  EXPECT_EQ(log_start_line(time_point_cast<system_clock::duration>(t), 1h, "0.1.28"),
            "\n[orvane] started 2025-03-04T09:15:02.123456700+01:00 v0.1.28\n");
  EXPECT_EQ(log_start_line(sys_days{2025y / 1 / 1} + 0s, 0s, "0.1.28"),
            "\n[orvane] started 2025-01-01T00:00:00+00:00 v0.1.28\n");
}

// Two stand-ins for standard output and standard error, each a file of its own, and an
// environment of the test's choosing.
class ConsoleOrLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("run_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    out = ::open((root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err = ::open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
  }
  void TearDown() override {
    ::close(out);
    ::close(err);
    fs::remove_all(root);
  }

  EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  void run(bool console, const EnvLookup& env) {
    init_console_or_log_file(console, env, out, err, system_clock::now());
    write_fd(err, "to stderr\n");
    write_fd(out, "to stdout\n");
  }

  fs::path root;
  int out = -1, err = -1;
};

TEST_F(ConsoleOrLogFile, AConsoleKeepsTheOutputAndWritesNoLog) {
  run(true, env_of({{"APPDATA", (root / "roaming").string()}}));
  EXPECT_FALSE(fs::exists(root / "roaming"));
  EXPECT_EQ(read_file(root / "stderr"), "to stderr\n");
  EXPECT_EQ(read_file(root / "stdout"), "to stdout\n");
}

TEST_F(ConsoleOrLogFile, WithoutAConsoleBothGoToTheLogAfterTheStartLine) {
  const fs::path log = root / "roaming" / "com.orvane.app" / "orvane.log";
  run(false, env_of({{"APPDATA", (root / "roaming").string()}}));

  const std::string text = read_file(log);
  EXPECT_TRUE(text.starts_with("\n[orvane] started ")) << text;
  EXPECT_TRUE(text.ends_with(" v0.1.28\nto stderr\nto stdout\n")) << text;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(root / "stderr"), "");
  EXPECT_EQ(read_file(root / "stdout"), "");
}

TEST_F(ConsoleOrLogFile, ALaterRunAppendsAndKeepsTheOldContent) {
  const fs::path dir = root / "data" / "com.orvane.app";
  fs::create_directories(dir);
  { std::ofstream(dir / "orvane.log") << "earlier run\n"; }
  // Without APPDATA the log goes to the shell's data folder.
  run(false, env_of({{"XDG_DATA_HOME", (root / "data").string()}}));

  const std::string text = read_file(dir / "orvane.log");
  EXPECT_TRUE(text.starts_with("earlier run\n\n[orvane] started ")) << text;
  EXPECT_TRUE(text.ends_with("to stderr\nto stdout\n")) << text;
}

TEST_F(ConsoleOrLogFile, NoFolderLeavesTheOutputAsItWas) {
  { std::ofstream(root / "file") << "x"; }
  const std::map<std::string, std::string> cases[] = {
      {},                                              // neither APPDATA nor HOME
      {{"APPDATA", (root / "file").string()}},         // the folder cannot be made
  };
  for (const auto& vars : cases) {
    ::ftruncate(err, 0);
    ::ftruncate(out, 0);
    ::lseek(err, 0, SEEK_SET);
    ::lseek(out, 0, SEEK_SET);
    run(false, env_of(vars));
    EXPECT_EQ(read_file(root / "stderr"), "to stderr\n");
    EXPECT_EQ(read_file(root / "stdout"), "to stdout\n");
  }
}

// Without a console the log takes standard error's place; a start-up that cannot go on
// still says why on the standard error it was started with, and to the dialog.
TEST_F(ConsoleOrLogFile, AFatalLineGoesToTheLogTheFirstStandardErrorAndTheNoticeThenExit101) {
  const fs::path log = root / "roaming" / "com.orvane.app" / "orvane.log";
  const int first = init_console_or_log_file(false, env_of({{"APPDATA", (root / "roaming").string()}}), out, err,
                                             system_clock::now());
  ASSERT_GE(first, 0);
  const std::string line = "Failed to create app_data_dir: No space left on device";
  const fs::path shown = root / "shown";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err, STDERR_FILENO);  // as in the program, where the log took standard error's place
    exit_fatal(line, first, [&](std::string_view m) { std::ofstream(shown) << m; });
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_TRUE(read_file(log).ends_with(line + "\n")) << read_file(log);
  EXPECT_EQ(read_file(root / "stderr"), line + "\n");
  EXPECT_EQ(read_file(shown), line);
  ::close(first);

  // With a console nothing is replaced and nothing kept.
  EXPECT_EQ(init_console_or_log_file(true, env_of({}), out, err, system_clock::now()), -1);
}

#ifdef ORVANE_BIN
// The window of `conn` titled `title`, if one is mapped.
std::optional<std::uint32_t> window_titled(platform::WindowTitleReader& reader, const std::string& title) {
  auto windows = reader.list_windows();
  if (!windows) return std::nullopt;
  for (const std::uint32_t w : *windows) {
    const auto titles = reader.read_titles(std::span(&w, 1));
    if (titles.size() == 1 && titles[0] == title) return w;
  }
  return std::nullopt;
}

// Asks `window` to close, as a window manager's close button does.
void close_window(xcb_connection_t* conn, std::uint32_t window) {
  const auto atom = [conn](const char* name) {
    auto* r = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const std::uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(conn);
}

// Starts the program as a menu would (no terminal), its output in `output`, its folders
// under `dir` and its display from `display`.
std::expected<pid_t, std::string> start_program(const test::TestDir& dir,
                                                std::vector<std::pair<std::string, std::string>> display,
                                                const fs::path& output) {
  display.insert(display.end(), {{"HOME", (dir / "home").string()},
                                 {"XDG_DATA_HOME", (dir / "data").string()},
                                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                                 {"XDG_CACHE_HOME", (dir / "cache").string()},
                                 {"APPDATA", ""}});
  return test::pulse_detail::spawn({ORVANE_BIN}, display, output.string());
}

// How many mapped windows of the display are titled `title`.
int windows_titled(platform::WindowTitleReader& reader, const std::string& title) {
  auto windows = reader.list_windows();
  if (!windows) return -1;
  int n = 0;
  for (const std::string& t : reader.read_titles(*windows)) n += t == title ? 1 : 0;
  return n;
}

// Waits until `program` shows its main window; false when it ended or a generous limit
// passed first.
bool main_window_shown(platform::WindowTitleReader& reader, test::ChildProcess& program) {
  for (auto until = steady_clock::now() + 120s; steady_clock::now() < until;) {
    if (windows_titled(reader, "Orvane") >= 1) return true;
    if (program.wait(100ms)) return false;
  }
  return false;
}

// A second start on the data folder of a running copy ends at once, with exit code 0, and
// opens no window; the running copy goes on. Killed (SIGKILL), the running copy leaves the
// folder free, and the next start runs as the only copy. The programs run with every
// service pointing at a closed port.
TEST(SecondStartTest, HandsOverToTheRunningCopyAndACrashLeavesTheFolderFree) {
  test::TestDir dir;
  const fs::path config = dir / "services.json";
  {
    std::ofstream out(config);
    out << R"({"services": {)";
    const char* keys[] = {"backend", "backend_alt", "firebase_auth", "firebase_token", "google_auth",
                          "google_token", "apple_auth", "apple_callback", "whisper_model_url", "vad_model_url"};
    for (const char* k : keys) out << '"' << k << R"(": "http://127.0.0.1:1", )";
    out << R"("firebase_api_key": "none"}})";
  }
  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto reader = platform::WindowTitleReader::connect((*x)->display());
  ASSERT_TRUE(reader) << reader.error();
  const auto start = [&](const char* output) {
    auto pid = test::pulse_detail::spawn(
        {ORVANE_BIN, "--automation"},
        {{"DISPLAY", (*x)->display()}, {"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()},
         {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()},
         {"APPDATA", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"ORVANE_AUTOMATION_CONFIG", config.string()}},
        (dir / output).string());
    EXPECT_TRUE(pid) << pid.error();
    return test::ChildProcess(pid.value_or(-1));
  };
  const fs::path log = dir / "data" / "com.orvane.app" / "orvane.log";

  test::ChildProcess first = start("first");
  ASSERT_TRUE(main_window_shown(**reader, first)) << read_file(dir / "first");

  test::ChildProcess second = start("second");
  const auto code = second.wait(60s);
  ASSERT_TRUE(code) << "the second start still runs; its log:\n" << read_file(dir / "second");
  EXPECT_EQ(*code, 0) << read_file(dir / "second");
  EXPECT_NE(read_file(log).find("[orvane] already running; bringing its window forward\n"), std::string::npos)
      << read_file(log);
  EXPECT_EQ(windows_titled(**reader, "Orvane"), 1);
  EXPECT_FALSE(first.wait(0ms)) << "the first copy ended";

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait(10s));
  test::ChildProcess third = start("third");
  EXPECT_TRUE(main_window_shown(**reader, third)) << read_file(dir / "third");
  EXPECT_FALSE(third.wait(0ms)) << read_file(dir / "third");
}

// The program started from a menu (no terminal) on a data folder whose database is not a
// database: the fatal line reaches the standard error it was given, a dialog says it and
// waits for the user, and the exit code is 101 once it is closed.
TEST(FatalStartTest, ABrokenDatabaseIsToldOnStandardErrorAndInADialogBeforeExit101) {
  test::TestDir dir;
  fs::create_directories(dir / "data" / "com.orvane.app");
  { std::ofstream(dir / "data" / "com.orvane.app" / "orvane.db") << std::string(4096, 'x'); }
  auto x = test::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  auto reader = platform::WindowTitleReader::connect((*x)->display());
  ASSERT_TRUE(reader) << reader.error();

  const fs::path output = dir / "output";
  auto pid = start_program(dir, {{"DISPLAY", (*x)->display()}}, output);
  ASSERT_TRUE(pid) << pid.error();
  test::ChildProcess program(*pid);

  const std::string title = fatal_dialog_text("").title;
  std::optional<std::uint32_t> dialog;
  std::optional<int> code;
  for (auto until = steady_clock::now() + 30s; !dialog && !code && steady_clock::now() < until;) {
    dialog = window_titled(**reader, title);
    if (!dialog) code = program.wait(50ms);
  }
  const std::string fatal = std::string("Failed to create transcript write pool / run migrations: ");
  ASSERT_TRUE(dialog) << "no dialog; exit code " << code.value_or(-1) << "; output:\n" << read_file(output);
  EXPECT_NE(read_file(output).find(fatal), std::string::npos) << read_file(output);
  EXPECT_FALSE(program.wait(300ms)) << "the dialog waits for the user";

  close_window((*reader)->connection(), *dialog);
  code = program.wait(10s);
  ASSERT_TRUE(code) << "the program goes once the dialog is closed";
  EXPECT_EQ(*code, 101);
  EXPECT_NE(read_file(dir / "data" / "com.orvane.app" / "orvane.log").find(fatal), std::string::npos);
}

// Started where there is no display to open (neither an X display nor a Wayland socket):
// the program says so on the standard error it was given, not only in its log, and ends
// with the exit code of every start-up that cannot go on.
TEST(FatalStartTest, NoDisplayIsToldOnStandardErrorBeforeExit101) {
  test::TestDir dir;
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const fs::path output = dir / "output";
  auto pid = start_program(
      dir, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}}, output);
  ASSERT_TRUE(pid) << pid.error();
  test::ChildProcess program(*pid);
  const auto code = program.wait(60s);
  ASSERT_TRUE(code) << "still running without a display; output:\n" << read_file(output);
  EXPECT_EQ(*code, 101) << read_file(output);
  EXPECT_NE(read_file(output).find("[shell] cannot open the display"), std::string::npos) << read_file(output);
  EXPECT_NE(read_file(dir / "data" / "com.orvane.app" / "orvane.log").find("[shell] cannot open the display"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace orvane::lib
