#include "lib/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::lib
