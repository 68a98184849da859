// The platform, permission, onboarding and restart commands: the fixed answers, the
// onboarding marker, the settings tool started without a shell, and the restart handed to
// start-up.
#include "commands/platform.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "commands/library_fixture.h"
#include "lib/dispatcher.h"
#include "platform/settings_launcher.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Calls the platform commands through the library fixture, with the app's data folder pointed at a
// path below the test directory that nobody has created. Because the folder starts out missing,
// its mere existence tells whether a command wrote to disk. The marker test walks one file through
// absent, empty, filled and replaced by a directory, each step building on the one before. The
// settings tool is started directly, without the fixture, and the restart test goes through the
// dispatcher because its command gives no answer while the app runs.
class PlatformTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Set after the base set-up, and reads the folder member at each call. The marker test later
    // swaps in a function that fails.
    app.app_data_dir = [this] { return std::expected<fs::path, std::string>(folder); };
  }
  fs::path folder = dir / "data" / "com.orvane.app";
};

TEST_F(PlatformTest, FixedAnswersEveryTime) {
  struct Case {
    const char* command;
    Value args;
    const char* answer;
  } cases[] = {
      {"calendar_status", Value::object(), "\"unavailable\""},
      {"calendar_request_access", Value::object(), "false"},
      {"calendar_upcoming", Value::object(), "[]"},
      {"calendar_upcoming", {{"hours", 168}}, "[]"},
      {"calendar_upcoming", {{"hours", 0.5}}, "[]"},
      {"calendar_upcoming", {{"hours", -3}}, "[]"},
      {"calendar_upcoming", {{"hours", nullptr}}, "[]"},
      {"system_audio_asked", {{"ignored", 1}}, "true"},
      {"request_system_audio", Value::object(), "null"},
      {"request_participants_permission", Value::object(), "false"},
      {"open_system_settings_screen", Value::object(), "null"},
      {"open_system_settings_audio_capture", Value::object(), "null"},
  };
  // The second round shows that no answer depends on an earlier call.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), ipc::Reply(c.answer)) << c.command << c.args.dump();
  // The hours may be absent, null, fractional or negative, but a string is refused even when it
  // spells a valid number.
  EXPECT_FALSE(call("calendar_upcoming", {{"hours", "168"}}).has_value());
  EXPECT_FALSE(fs::exists(folder)) << "no fixed answer touches the disk";
}

TEST_F(PlatformTest, OnboardingMarker) {
  EXPECT_EQ(call("is_first_run"), ipc::Reply("true"));
  EXPECT_FALSE(fs::exists(folder)) << "the question creates nothing";
  ASSERT_EQ(call("mark_onboarding_complete"), ipc::Reply("null"));
  EXPECT_EQ(fs::file_size(folder / ".onboarding_complete"), 0u);
  EXPECT_EQ(call("is_first_run"), ipc::Reply("false"));
  ASSERT_EQ(call("mark_onboarding_complete"), ipc::Reply("null"));

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call. The first-run question looks at whether the marker exists, not at what it holds,
  // while marking again empties it: 15 bytes become 0.
  std::ofstream(folder / ".onboarding_complete") << "written by hand";
  EXPECT_EQ(call("is_first_run"), ipc::Reply("false"));
  ASSERT_EQ(call("mark_onboarding_complete"), ipc::Reply("null"));
  EXPECT_EQ(fs::file_size(folder / ".onboarding_complete"), 0u);

  // A directory under the marker's name still counts as present, so this is no first run, but it
  // cannot be opened for writing and the system's error comes back as the reply.
  fs::remove(folder / ".onboarding_complete");
  fs::create_directory(folder / ".onboarding_complete");
  EXPECT_EQ(call("is_first_run"), ipc::Reply("false"));
  EXPECT_EQ(call("mark_onboarding_complete"), ipc::Reply(std::unexpected(std::string("Is a directory (os error 21)"))));

  app.app_data_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("unknown path")); };
  EXPECT_EQ(call("is_first_run"), ipc::Reply(std::unexpected(std::string("unknown path"))));
  EXPECT_EQ(call("mark_onboarding_complete"), ipc::Reply(std::unexpected(std::string("unknown path"))));
}

TEST(SettingsTool, StartsTheFirstToolFoundWithoutWaitingForIt) {
  // One candidate is an absolute path and the other a bare name. With neither found the result is
  // ENOENT, the same as for an empty list.
  const std::vector<std::vector<std::string>> missing = {{"/nonexistent/orvane-settings"}, {"orvane-no-such-tool"}};
  EXPECT_EQ(platform::start_settings_tool(missing), std::unexpected(ENOENT));
  EXPECT_EQ(platform::start_settings_tool({}), std::unexpected(ENOENT));

  // The second tool runs for a long time; the start returns while it still runs. Its
  // arguments reach it as they are, with no shell to read them.
  test::TestDir dir;
  const fs::path out = dir / "args";
  // After sh -c the words following the script become $0 and $1, so "a b;$(x)" is $0 and the
  // output path is $1. Had another shell read the command line first, the space, semicolon and
  // substitution would not arrive intact.
  const std::vector<std::vector<std::string>> tools = {
      {"orvane-no-such-tool"},
      {"/bin/sh", "-c", "printf '%s' \"$0\" > \"$1\"; sleep 5", "a b;$(x)", out.string()}};
  ASSERT_TRUE(platform::start_settings_tool(tools).has_value());
  // The shell creates the output file before printf fills it, so existence alone is not enough and
  // the wait also asks for a size above zero. It gives up after 500 rounds of 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && !(fs::exists(out) && fs::file_size(out) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a b;$(x)");
}

TEST_F(PlatformTest, RelaunchQuitsTheLoopAndLeavesTheRestartToStartUp) {
  std::promise<ipc::Reply> promise;
  auto answer = promise.get_future();
  ASSERT_TRUE(lib::invoke_handler(app, ipc::Call{"relaunch_app", Value::object(), "main", {}},
                                  [&promise](ipc::Reply r) { promise.set_value(std::move(r)); }));
  // The command runs on a task thread, so the flag is polled for up to about five seconds before
  // it is checked.
  for (int i = 0; i < 500 && !app.relaunch_requested.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(app.relaunch_requested.load());
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "no answer while running";
  EXPECT_EQ(shell.restarts(), 0) << "never restarted from a task thread";
  const auto calls = shell.calls();
  EXPECT_NE(std::ranges::find(calls, "quit"), calls.end());
  // The reply callback holds a reference to the local promise, so the task has to end before this
  // function returns.
  rt.shutdown();  // what start-up does once the loop has ended; the task then ends
}

}  // namespace
}  // namespace orvane::commands
