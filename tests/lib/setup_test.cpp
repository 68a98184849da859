#include "lib/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/pool.h"
#include "lib/fake_shell.h"
#include "lib/run.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"
#include "support/other_user.h"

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

// A database file that start-up cannot open because it is damaged: the message says so
// beside the error (that it is damaged, where it is, that it is kept as it is), and the
// file is left byte for byte as it was.
TEST_F(SetupTest, ADamagedDatabaseFileIsToldWithItsPlaceAndKeptAsItIs) {
  const std::string real = [&] {
    fs::create_directories(dir);
    {
      auto pool = open_app_database(app);
      EXPECT_TRUE(pool) << pool.error();
    }
    std::ifstream in(dir / "orvane.db", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  ASSERT_GT(real.size(), 8192u);
  const std::string not_a_database = "error returned from database: (code: 26) file is not a database";
  const std::string malformed = "error returned from database: (code: 11) database disk image is malformed";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"another format", std::string(4096, 'x'), not_a_database},
      {"the header overwritten", std::string(100, '\0') + real.substr(100), not_a_database},
      {"the header cut short", real.substr(0, 60), malformed},
      {"the schema page overwritten past the header",
       real.substr(0, 100) + std::string(4096 - 100, 'Z') + real.substr(4096), malformed},
  };
  const fs::path file = dir / "orvane.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* side : {"orvane.db-wal", "orvane.db-shm"}) fs::remove(dir / side);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes; }
    auto r = open_app_database(app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(db::kOpenDatabaseFailed) + ": " + c.error + "\n\nThe database is damaged: " +
                             file.string() + ". Orvane keeps the file as it is: nothing repairs, deletes or rewrites it.");
    EXPECT_EQ(fatal_dialog_text(r.error()).secondary, r.error());
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == c.bytes)
        << "the file was written";
  }
}

// The permission bits of `p`, in octal ("0600").
std::string mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// The data folder and what it holds of the user's, as a start leaves them: a folder made
// by hand or restored from a backup with 0755 and files with 0644 are closed to others, a
// fresh start makes nothing others can read, and a folder of another user keeps its mode.
TEST_F(SetupTest, TheDataFolderAndTheDatabaseAreClosedToOtherUsers) {
  if (!test::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    bool folder_0755;       // the folder exists with mode 0755
    bool files_0644;        // the database (with its WAL open), log and recordings exist, readable by all
    bool folder_of_other;   // the folder belongs to another user
  };
  const Case cases[] = {
      {"fresh", false, false, false},
      {"folder 0755", true, false, false},
      {"folder 0755, files 0644", true, true, false},
      {"another user's folder", true, true, true},
  };
  const char* db_files[] = {"orvane.db", "orvane.db-wal", "orvane.db-shm"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder above is open to all, as a home's .local/share is.
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir.parent_path());
    fs::permissions(dir.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    std::shared_ptr<db::Pool> earlier;
    if (c.folder_0755) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    if (c.files_0644) {
      // An earlier run that still holds the database: its WAL and shared memory exist.
      auto opened = db::open_database("sqlite:" + (dir / "orvane.db").string() + "?mode=rwc");
      ASSERT_TRUE(opened);
      earlier = *opened;
      ASSERT_TRUE((*earlier->acquire())->exec("CREATE TABLE IF NOT EXISTS t(x)"));
      { std::ofstream(dir / "orvane.log") << "[orvane] started\n"; }
      fs::create_directories(dir / "recordings");
      for (const char* f : {"orvane.db", "orvane.db-wal", "orvane.db-shm", "orvane.log"}) {
        ASSERT_TRUE(fs::exists(dir / f)) << f;
        fs::permissions(dir / f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
      }
      fs::permissions(dir / "recordings", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    }
    if (c.folder_of_other) {
      ASSERT_EQ(::chown(dir.c_str(), test::kOtherUser, test::kOtherUser), 0);
    }

    ::testing::internal::CaptureStderr();
    auto pool = open_app_database(app);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(pool) << pool.error();

    if (c.folder_of_other) {
      EXPECT_EQ(mode_of(dir), "0755");
      EXPECT_NE(log.find("[orvane] " + dir.string() + " belongs to another user (uid 65534); its permissions are left as they are"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(mode_of(dir), "0700");
      EXPECT_EQ(log.find("[orvane]"), std::string::npos) << log;
    }
    for (const char* f : db_files) {
      if (!c.files_0644 && f != std::string_view("orvane.db")) continue;  // no WAL is held open
      EXPECT_EQ(mode_of(dir / f), "0600") << f;
    }
    if (c.files_0644) {
      EXPECT_EQ(mode_of(dir / "orvane.log"), "0600");
      EXPECT_EQ(mode_of(dir / "recordings"), "0700");
    }
    // The other user opens none of the database's files.
    const int opened = test::as_other_user([&] {
      int n = 0;
      for (const char* f : db_files) {
        const int fd = ::open((dir / f).c_str(), O_RDONLY);
        if (fd >= 0) {
          ++n;
          ::close(fd);
        }
      }
      return n;
    });
    EXPECT_EQ(opened, 0);
    pool->reset();
    earlier.reset();
  }
}

// A new database and its WAL and shared memory are this user's only, whatever the mask
// of the process.
TEST_F(SetupTest, ANewDatabaseIsMadeForThisUserOnly) {
  auto pool = open_app_database(app);
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE((*(*pool)->acquire())->exec("CREATE TABLE IF NOT EXISTS t(x)"));
  for (const char* f : {"orvane.db", "orvane.db-wal", "orvane.db-shm"}) {
    ASSERT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_EQ(mode_of(dir / f), "0600") << f;
  }
  EXPECT_EQ(mode_of(dir), "0700");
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
