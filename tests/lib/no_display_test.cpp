// The desktop program started where there is no display to open: it says so on the
// standard error it was given (not only in its log) and ends with the exit code of every
// start-up that cannot go on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::lib {
namespace {

#ifdef ORVANE_BIN
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FatalStartTest, NoDisplayIsToldOnStandardErrorBeforeExit101) {
  test::TestDir dir;
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const fs::path output = dir / "output";
  // Neither an X display nor a Wayland socket (the runtime folder is empty).
  auto pid = test::pulse_detail::spawn({ORVANE_BIN},
                                       {{"DISPLAY", ""},
                                        {"WAYLAND_DISPLAY", ""},
                                        {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                        {"HOME", (dir / "home").string()},
                                        {"XDG_DATA_HOME", (dir / "data").string()},
                                        {"XDG_CONFIG_HOME", (dir / "config").string()},
                                        {"XDG_CACHE_HOME", (dir / "cache").string()},
                                        {"APPDATA", ""}},
                                       output.string());
  ASSERT_TRUE(pid) << pid.error();
  test::ChildProcess program(*pid);
  const auto code = program.wait(60s);
  ASSERT_TRUE(code) << "still running without a display; output:\n" << read_file(output);
  EXPECT_EQ(*code, 101) << read_file(output);
  EXPECT_NE(read_file(output).find("cannot open the display"), std::string::npos) << read_file(output);
  EXPECT_NE(read_file(dir / "data" / "com.orvane.app" / "orvane.log").find("[shell] cannot open the display"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace orvane::lib
