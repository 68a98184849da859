/*
 * Checks how the app's data folder is chosen from environment variables and how the roaming
 * variant also creates it on disk. The tests hand both functions a lookup over a map, so the
 * machine's own variables play no part, except in the last test, which reads the real environment.
 * app_data_dir only works out a path; roaming_app_data_dir makes the folder and passes on the
 * failure text when it can't. Fixture tests work under a temporary root that SetUp makes afresh
 * and TearDown removes.
 */
#include "host/app_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace orvane::host {

using host::EnvLookup;
using host::app_data_dir;
using host::process_env;
using host::roaming_app_data_dir;
namespace {
namespace fs = std::filesystem;

// The lambda owns the map, so the lookup stays usable after the argument is gone. A variable set
// to "" comes back as an empty string, not as nullopt, which lets tests tell empty from unset.
// std::less<> lets find take the string_view directly.
EnvLookup fake_env(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class AppDirsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel apart; the removal below clears
    // what an earlier run with the same id left.
    root_ = fs::temp_directory_path() /
            ("orvane_app_dirs_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // RoamingReportsCreationFailure takes write permission from root_; unless it is given back, a
    // user other than root can't delete the entries inside.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // st_mode also holds the file type; the mask keeps the permission bits, so a private folder
    // compares equal to 0700.
    return st.st_mode & 07777;
  }
  fs::path root_;
};

TEST_F(AppDirsTest, ShellFolderFollowsXdgDataHomeElseHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  // An absolute XDG_DATA_HOME wins. Unset, empty and relative values all fall through to HOME:
  // "rel/data" with /home/u gives a path under /home/u/.local/share.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/com.orvane.app"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/com.orvane.app"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.orvane.app"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share/com.orvane.app"},
      {{{"XDG_DATA_HOME", "/x"}, {"APPDATA", "/roaming"}}, "/x/com.orvane.app"},  // APPDATA ignored
  };
  for (const Case& c : cases) {
    auto dir = app_data_dir(fake_env(c.env));
    ASSERT_TRUE(dir.has_value()) << c.want;
    EXPECT_EQ(*dir, fs::path(c.want));
  }
  EXPECT_FALSE(fs::exists("/x/data"));  // resolution only
  EXPECT_EQ(app_data_dir(fake_env({})), std::unexpected(std::string("HOME not set")));
  // An empty HOME counts as unset, and a relative XDG_DATA_HOME doesn't make up for it.
  EXPECT_EQ(app_data_dir(fake_env({{"HOME", ""}, {"XDG_DATA_HOME", "rel"}})),
            std::unexpected(std::string("HOME not set")));
}

TEST_F(AppDirsTest, RoamingUsesAppDataAndCreatesMissingParentsPrivately) {
  const fs::path appdata = root_ / "roaming" / "deep";
  auto env = fake_env({{"APPDATA", appdata.string()}, {"XDG_DATA_HOME", (root_ / "xdg").string()}});
  auto dir = roaming_app_data_dir(env);
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, appdata / "com.orvane.app");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(root_ / "roaming"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_FALSE(fs::exists(root_ / "xdg"));

  // Resolved again: an existing folder is success and is left as it is.
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read);
  { std::ofstream(*dir / "keep") << "x"; }
  EXPECT_EQ(roaming_app_data_dir(env), *dir);
  EXPECT_TRUE(fs::exists(*dir / "keep"));
  // 0700 plus group read (0040) is 0740; a second call that set the mode again would bring back
  // 0700.
  EXPECT_EQ(mode_of(*dir), 0740u);
}

TEST_F(AppDirsTest, RoamingFallsBackToTheShellFolderWithoutAppData) {
  // "unset" is a marker that leaves APPDATA out of the map; "" sets it to an empty value. The
  // second pass finds the folder the first one made.
  for (const char* appdata : {"unset", ""}) {
    std::map<std::string, std::string, std::less<>> vars = {{"HOME", (root_ / "home").string()}};
    if (std::string_view(appdata) != "unset") vars["APPDATA"] = appdata;
    auto env = fake_env(vars);
    auto dir = roaming_app_data_dir(env);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, root_ / "home" / ".local" / "share" / "com.orvane.app");
    EXPECT_EQ(*dir, *app_data_dir(env));
    EXPECT_TRUE(fs::is_directory(*dir));
  }
  EXPECT_EQ(roaming_app_data_dir(fake_env({})), std::unexpected(std::string("HOME not set")));
}

TEST_F(AppDirsTest, RoamingReportsCreationFailure) {
  { std::ofstream(root_ / "file") << "x"; }
  // Here APPDATA is itself a regular file; in the next check the file sits one level higher.
  // Neither can hold a folder.
  EXPECT_EQ(roaming_app_data_dir(fake_env({{"APPDATA", (root_ / "file").string()}})),
            std::unexpected(std::string("create app data dir: Not a directory")));
  EXPECT_EQ(roaming_app_data_dir(fake_env({{"APPDATA", (root_ / "file" / "sub").string()}})),
            std::unexpected(std::string("create app data dir: Not a directory")));
  // Permission bits don't stop root, so this check runs for other users only. Read and search
  // without write lets the path be resolved but no entry be added.
  if (::geteuid() != 0) {
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(roaming_app_data_dir(fake_env({{"APPDATA", (root_ / "new").string()}})),
              std::unexpected(std::string("create app data dir: Permission denied")));
  }
}

TEST(AppDirsProcessEnv, ReadsTheRealEnvironment) {
  const char* home = std::getenv("HOME");
  const auto env = process_env();
  // A null HOME has to become nullopt before the comparison, since a std::string can't be built
  // from a null pointer.
  EXPECT_EQ(env("HOME"), home ? std::optional<std::string>(home) : std::nullopt);
  EXPECT_EQ(env("ORVANE_SURELY_UNSET_VARIABLE_12345"), std::nullopt);
}

}  // namespace
}  // namespace orvane::host
