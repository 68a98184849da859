#include "lib/setup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/pool.h"
#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::lib {

using host::WindowSpec;
using state::App;
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("setup_test_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    dir = root / "share" / "com.orvane.app";
    // The start-up model check must not reach the internet: nothing listens on port 1.
    app.addresses.whisper_model_url = "http://127.0.0.1:1/ggml-small.en-q5_1.bin";
    app.addresses.vad_model_url = "http://127.0.0.1:1/ggml-silero-v5.1.2.bin";
  }
  void TearDown() override {
    // Start-up tasks use the handle and the folder: end them first.
    rt.shutdown();
    fs::remove_all(root);
  }

  std::vector<std::string> created_labels() const {
    std::vector<std::string> labels;
    for (const WindowSpec& s : shell.created()) labels.push_back(s.label);
    return labels;
  }

  fs::path root, dir;
  fakes::FakeShell shell;
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  App app{.shell = shell, .runtime = rt, .clock = clock,
          .app_data_dir = [this]() -> std::expected<fs::path, std::string> { return dir; }};
};

TEST(DatabaseUrl, FolderFileAndMode) {
  EXPECT_EQ(database_url("/home/u/.local/share/com.orvane.app"),
            "sqlite:/home/u/.local/share/com.orvane.app/orvane.db?mode=rwc");
  EXPECT_FALSE(database_url("/home/\xff/com.orvane.app"));
}

TEST_F(SetupTest, FirstRunMakesTheFolderAndTheDatabaseThenBothWindowsOnceTheMainPageHasDrawn) {
  shell.add_window("main");
  setup_app(app);

  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_regular_file(dir / "orvane.db"));
  std::shared_ptr<db::Pool> pool = app.pool.load();
  ASSERT_NE(pool, nullptr);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  // Until the main page has loaded, that page has the web process to itself.
  EXPECT_TRUE(created_labels().empty());
  EXPECT_EQ(shell.run_posted(), 0);

  shell.finish_page_load("main");
  // Until it has drawn its first screen, too.
  EXPECT_TRUE(created_labels().empty());
  shell.finish_page_draw("main");
  // The popup first, then the pill.
  EXPECT_EQ(created_labels(), (std::vector<std::string>{"meeting-detect", "recording-pill"}));
}

TEST_F(SetupTest, AFailedWindowIsLoggedAndTheOtherStillMade) {
  shell.fail("create", "meeting-detect", "no display");
  ::testing::internal::CaptureStderr();
  setup_app(app);
  // Without a main window nothing waits for its page: the later steps and the wait for
  // its first screen run at once, then the windows.
  EXPECT_EQ(shell.run_posted(), 2);
  EXPECT_EQ(shell.run_posted(), 1);
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("[detect/popup] window creation failed: no display\n"), std::string::npos) << log;
  EXPECT_EQ(created_labels(), std::vector<std::string>{"recording-pill"});
  EXPECT_NE(app.pool.load(), nullptr);
}

TEST_F(SetupTest, FatalStepsGiveTheirMessages) {
  // No folder to be had.
  App no_dir{.shell = shell, .runtime = rt, .clock = clock,
             .app_data_dir = []() -> std::expected<fs::path, std::string> {
               return std::unexpected("HOME not set");
             }};
  auto r = open_app_database(no_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no app_data_dir: HOME not set");

  // A file where the folder should be.
  fs::create_directories(dir.parent_path());
  { std::ofstream(dir) << "x"; }
  r = open_app_database(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create app_data_dir: ")) << r.error();
  fs::remove(dir);

  // A database file of another format.
  fs::create_directories(dir);
  { std::ofstream(dir / "orvane.db") << std::string(4096, 'x'); }
  r = open_app_database(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(std::string(db::kOpenDatabaseFailed) + ": ")) << r.error();
}

TEST_F(SetupTest, ABrokenDatabaseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::create_directories(dir);
  { std::ofstream(dir / "orvane.db") << std::string(4096, 'x'); }
  EXPECT_EXIT(setup_app(app), ::testing::ExitedWithCode(101),
              "Failed to create transcript write pool / run migrations: ");
}

}  // namespace
}  // namespace orvane::lib
