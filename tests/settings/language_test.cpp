// The language setting: what the reader makes of the file, what the writer stores and
// refuses, through the dispatcher where the front end meets it.
#include "settings/language.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "commands/settings.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/test_dir.h"

namespace orvane::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own directory, runtime and app, and reaches the setting through the
// registered commands as well as through direct calls to the reader.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_settings_commands(app.commands); }
  // Ends the pool threads while the app, clock and shell still exist; app is declared after rt and
  // so would be destroyed before it.
  void TearDown() override { rt.shutdown(); }

  // Turns the callback interface into a plain call: the reply may arrive on another thread, and
  // the future carries it back to the test.
  ipc::Reply call(const std::string& name, const json::Value& args = json::Value::object()) {
    std::promise<ipc::Reply> promise;
    auto answer = promise.get_future();
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, args, "main", {}},
                                    [&promise](ipc::Reply r) { promise.set_value(std::move(r)); }));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }
  void write_file(std::string_view bytes) {
    fs::create_directories(folder);
    // Binary mode keeps bytes such as \r\n as given. The temporary stream closes at the end of the
    // statement, so the file is complete before anything reads it.
    std::ofstream(folder / "language.txt", std::ios::binary) << bytes;
  }
  // A missing file gives an empty string here, the same as an empty one.
  std::string file_bytes() {
    std::ifstream in(folder / "language.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  test::TestDir dir;
  fs::path folder = dir / "data" / "com.orvane.app";  // not created until a set
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 2, .blocking_threads = 1}};
  runtime::ManualClock clock{1'700'000'000'000};
  // The folder is looked up through a callback at the time of use. app is built from shell, rt and
  // clock, so it has to be declared after them.
  state::App app{.shell = shell, .runtime = rt, .clock = clock,
               .app_data_dir = [this] { return FolderResolution(folder); }};
};

TEST_F(LanguageTest, ReaderTrimsAndOtherwiseTakesTheFileAsItReads) {
  // Trimming covers Unicode white space such as U+3000 and U+00A0, but only at the ends, so "pt
  // br" keeps its space. Nothing left means "auto". The code is not checked against the list: "xx"
  // is returned although the setter refuses it.
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"de", "de"},
      {" de \r\n", "de"},
      {"EN", "EN"},
      {"xx", "xx"},
      {"", "auto"},
      {"  \r\n\t \n", "auto"},
      {"\u3000fr\u00a0", "fr"},
      {"\xEF\xBB\xBF" "de", "\xEF\xBB\xBF" "de"},  // a byte-order mark is not white space
      {"pt br", "pt br"},
  };
  for (const auto& c : cases) {
    write_file(c.bytes);
    EXPECT_EQ(read_active_language(app), c.expected) << "file: " << c.bytes;
    EXPECT_EQ(call("get_active_language"), ipc::Reply(json::write(c.expected))) << "file: " << c.bytes;
  }
}

TEST_F(LanguageTest, ReaderFailures) {
  // No file and no folder: "auto", and the read creates nothing.
  EXPECT_EQ(call("get_active_language"), ipc::Reply("\"auto\""));
  EXPECT_FALSE(fs::exists(folder));

  // Neither byte can occur in UTF-8. The reader reports an error instead of falling back to
  // "auto".
  write_file("\xff\xfe");
  EXPECT_EQ(read_active_language(app), std::unexpected(std::string("stream did not contain valid UTF-8")));

  fs::remove(folder / "language.txt");
  // Only a missing file means "auto"; a path that exists but cannot be read as a file is an error.
  fs::create_directory(folder / "language.txt");
  EXPECT_EQ(read_active_language(app), std::unexpected(std::string("Is a directory (os error 21)")));

  EXPECT_EQ(read_active_language(FolderResolution(std::unexpected(std::string("unknown path")))),
            std::unexpected(std::string("unknown path")));
}

TEST_F(LanguageTest, SetStoresExactlyTheCodeAndLogsEachTime) {
  // "fr" comes twice: setting the value already stored must succeed and log once more.
  for (std::string code : {"auto", "de", "fr", "fr", "zh"}) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(call("set_active_language", {{"language", code}}), ipc::Reply("null")) << code;
    // The output is collected once the reply is in, so the log line has to be written before the
    // reply is sent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Active language set to: " + code + "\n");
    EXPECT_EQ(file_bytes(), code);
    EXPECT_EQ(call("get_active_language"), ipc::Reply("\"" + code + "\""));
  }
  // The write goes through a temporary file that never stays behind.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "language.txt");
}

TEST_F(LanguageTest, SetRefusesAnythingButTheNineCodes) {
  // A known value to start from, so a refused set that still touched the file would show.
  write_file("de");
  const std::string list = "auto, en, pt, es, fr, de, it, ja, zh";
  // The match is exact. Case and white space count, so " en" is refused here although the reader
  // would trim it from a file.
  for (std::string bad : {"EN", "english", "", " en", "en\n", "Auto", "xx"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("set_active_language", {{"language", bad}}),
              ipc::Reply(std::unexpected("Invalid language: " + bad + ". Must be one of: " + list)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(file_bytes(), "de");
  }
  EXPECT_TRUE(call("set_active_language", json::Value::object()).error().find("language") != std::string::npos);
}

TEST_F(LanguageTest, SetCreatesTheFolderAndReportsFileErrors) {
  ASSERT_FALSE(fs::exists(folder));
  ASSERT_EQ(call("set_active_language", {{"language", "ja"}}), ipc::Reply("null"));
  EXPECT_EQ(file_bytes(), "ja");

  // A folder standing where the file goes: the rename fails and nothing is left behind.
  fs::remove(folder / "language.txt");
  fs::create_directory(folder / "language.txt");
  fs::create_directory(folder / "language.txt" / "x");
  auto reply = call("set_active_language", {{"language", "en"}});
  ASSERT_FALSE(reply.has_value());
  // Only the form of the message is checked, not which error number the system gives.
  EXPECT_TRUE(reply.error().ends_with(")") && reply.error().find(" (os error ") != std::string::npos) << reply.error();
  // The one entry is the folder named language.txt; a temporary file left behind would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A file standing where the folder goes.
  fs::remove_all(folder);
  // The parent folder remains from the first set, so this creates a plain file at the path where
  // the writer needs a directory.
  std::ofstream(folder) << "x";
  reply = call("set_active_language", {{"language", "en"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace orvane::settings
