// The files under tests/data that tests read (the Silero model, the speech sample). A test
// that needs one and does not find it fails with a message naming the file, rather than
// with an unrelated error, or a crash, further on.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvane::test {

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(ORVANE_TEST_DATA_DIR) / name;
}

inline std::string missing_fixture_message(const std::filesystem::path& path) {
  return "missing test fixture: " + path.string() + " (see tests/data/README.md)";
}

// Whether tests/data/<name> exists; use as ASSERT_TRUE(test::fixture_present(...)).
inline ::testing::AssertionResult fixture_present(std::string_view name) {
  const std::filesystem::path path = fixture_path(name);
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << missing_fixture_message(path);
}

// The bytes of tests/data/<name>. A file that cannot be read fails the running test and
// gives an empty text.
inline std::string require_fixture(std::string_view name) {
  const std::filesystem::path path = fixture_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << missing_fixture_message(path);
    return {};
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fixture's path, checked where it is used: a test that turns it into a path while the
// file is missing fails with the message above. Lets a file-level constant stand for the
// file without checking anything before the tests run.
struct FixtureFile {
  std::string_view name;

  std::filesystem::path path() const {
    EXPECT_TRUE(fixture_present(name));
    return fixture_path(name);
  }
  operator std::filesystem::path() const { return path(); }
  operator std::string() const { return path().string(); }
  std::string string() const { return path().string(); }
};

}  // namespace orvane::test
