/*
 * Runs get_device_id and device_id_or_unknown on a device_id.txt in a temporary folder. When the
 * file is missing, a call generates an identifier, stores it and logs one line to stderr; later
 * calls return the stored text, trimmed. A file that is there but can't be read gives an error and
 * stays as it was, so a passing fault never replaces an identity, and device_id_or_unknown turns
 * such errors into "unknown". Tests put the file into a state first, then compare the result with
 * what is on disk and, where it matters, with the captured log.
 */
#include "host/device_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/other_user.h"

namespace orvane::host {

using host::device_id_or_unknown;
using host::get_device_id;
namespace {
namespace fs = std::filesystem;

// The fixed 4 is the UUID version and [89ab] its variant. regex_match needs the whole string to
// fit, so a trailing line feed or upper-case digits fail.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class DeviceIdTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvane_device_id_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "device_id.txt";
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload is needed because file_ may be missing or a link to itself; the
    // throwing one would fail the teardown.
    fs::permissions(file_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }
  void write_file(std::string_view content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the code under test reads it.
    std::ofstream(file_, std::ios::binary) << content;
  }
  std::string read_file() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every name in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
  fs::path file_;
};

TEST_F(DeviceIdTest, FirstCallCreatesAndLogsLaterCallsReadBack) {
  testing::internal::CaptureStderr();
  auto id = get_device_id(dir_);
  // This also ends the capture, which must happen before the next CaptureStderr: gtest allows one
  // at a time.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(std::regex_match(*id, kUuidV4)) << *id;
  EXPECT_EQ(read_file(), *id);  // exactly 36 bytes, no line feed
  EXPECT_EQ(log, "[state] generated new device_id: " + *id + "\n");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    // The lock file may stay; any other name would be a leftover of writing the identifier.
    EXPECT_TRUE(name == "device_id.txt" || name == "device_id.txt.lock") << "left behind: " << name;
  }

  testing::internal::CaptureStderr();
  EXPECT_EQ(get_device_id(dir_), *id);
  EXPECT_EQ(device_id_or_unknown(dir_), *id);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Deleting the file makes the next call create (and log) a new one.
  fs::remove(file_);
  testing::internal::CaptureStderr();
  // Still the same process: an identifier remembered in memory would come back here instead of a
  // new one.
  auto fresh = get_device_id(dir_);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *id);
  EXPECT_EQ(read_file(), *fresh);
}

TEST_F(DeviceIdTest, ReadsAnyUtf8TextTrimmedAndLeavesTheFileAlone) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Trimming covers Unicode blanks too: the second case starts with U+3000 and ends with U+00A0. A
  // blank or empty file gives an empty identifier as a success, not a new one, and text in no UUID
  // form is accepted.
  const Case cases[] = {
      {"0b9f3c1e-1111-4222-8333-444455556666\r\n", "0b9f3c1e-1111-4222-8333-444455556666"},
      {"\xe3\x80\x80 my-id\t\xc2\xa0", "my-id"},
      {" \r\n\t ", ""},
      {"", ""},
      {"not a uuid at all", "not a uuid at all"},
  };
  for (const Case& c : cases) {
    write_file(c.content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_device_id(dir_), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(), c.content);
  }
}

TEST_F(DeviceIdTest, InvalidUtf8IsAReadErrorNotANewIdentity) {
  // The bytes FF and FE occur in no valid UTF-8 text.
  const std::string content = "0b9f3c1e-1111-4222-8333-4444\xff\xfe";
  write_file(content);
  auto id = get_device_id(dir_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "read device_id: stream did not contain valid UTF-8");
  EXPECT_EQ(device_id_or_unknown(dir_), "unknown");
  EXPECT_EQ(read_file(), content);
}

TEST_F(DeviceIdTest, DirectoryInPlaceOfTheFileIsAReadError) {
  // Linux lets a directory be opened for reading and fails at the read itself, so this reaches a
  // later step than the symlink test below.
  fs::create_directory(file_);
  auto id = get_device_id(dir_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "read device_id: Is a directory");
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(device_id_or_unknown(dir_), "unknown");
}

TEST_F(DeviceIdTest, FileThatCannotBeOpenedIsAReadError) {
  // Fails at open even for root, unlike a permission bit.
  fs::create_symlink("device_id.txt", file_);
  auto id = get_device_id(dir_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "read device_id: Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(file_));
  // Storing a new identifier by renaming a file over this name would have replaced the link.
  EXPECT_EQ(fs::read_symlink(file_), "device_id.txt");
}

TEST_F(DeviceIdTest, UnreadableFileIsAReadErrorNotANewIdentity) {
  write_file("kept-id");
  fs::permissions(file_, fs::perms::none);
  // Permission bits do not stop root: as root the read is made as another user, for
  // whom the file is as closed as it is to its owner here.
  const auto read_error = [this] {
    auto id = get_device_id(dir_);
    // Both outcomes become text, so a wrongly returned identity shows up in the failure message.
    return id ? std::string("read an identity: ") + *id : id.error();
  };
  if (test::can_act_as_other_user()) {
    // The callback can report only a number: 0 for the expected error, 1 for any other outcome.
    const int got = test::as_other_user([&] { return read_error() == "read device_id: Permission denied" ? 0 : 1; });
    EXPECT_EQ(got, 0) << "as another user (126: could not become that user)";
  } else {
    EXPECT_EQ(read_error(), "read device_id: Permission denied");
  }
  // The owner needs read permission back before read_file can show that the content survived.
  fs::permissions(file_, fs::perms::owner_read);
  EXPECT_EQ(read_file(), "kept-id");
}

TEST_F(DeviceIdTest, MissingFolderIsAWriteError) {
  const fs::path gone = dir_ / "removed";
  auto id = get_device_id(gone);
  ASSERT_FALSE(id.has_value());
  // A missing file means a first call, so the missing folder shows only when the new identifier is
  // written; it is not created on the way.
  EXPECT_EQ(id.error(), "write device_id: No such file or directory");
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(DeviceIdTest, FolderResolutionErrorIsPrefixed) {
  // This overload takes the outcome of resolving the folder: an error is passed on with a prefix,
  // a path is used as usual.
  const std::expected<fs::path, std::string> failed = std::unexpected("HOME not set");
  EXPECT_EQ(get_device_id(failed), std::unexpected(std::string("app_data_dir: HOME not set")));
  EXPECT_EQ(device_id_or_unknown(failed), "unknown");
  const std::expected<fs::path, std::string> resolved = dir_;
  write_file("abc");
  EXPECT_EQ(get_device_id(resolved), "abc");
}

TEST_F(DeviceIdTest, ConcurrentFirstCallsAgreeOnOneIdentifier) {
  constexpr int kThreads = 16;
  std::vector<std::expected<std::string, std::string>> results(kThreads);
  testing::internal::CaptureStderr();
  {
    // Holds each thread until all 16 have arrived, so the calls overlap; otherwise the first could
    // finish before the others start.
    std::latch start(kThreads);
    // The inner scope joins the threads before results and log are read. Declared after the latch,
    // they are also gone before it is destroyed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector that is already full size, so no lock is
        // needed.
        results[i] = get_device_id(dir_);
      });
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(results[0].has_value()) << results[0].error();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(read_file(), *results[0]);
  // Equality with a single line shows that one thread generated the identifier and the other 15
  // read it.
  EXPECT_EQ(log, "[state] generated new device_id: " + *results[0] + "\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"device_id.txt", "device_id.txt.lock"}));
}

}  // namespace
}  // namespace orvane::host
