// A fresh folder for one test, named after the process and the running test so that
// parallel test processes never share one; removed with everything in it at the end.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvane::test {

class TestDir {
 public:
  TestDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "orvane-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    // A parameterised test's names hold slashes ("EachServer/..."): one folder, so that
    // removing it leaves nothing behind.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The database address of a file in this folder, as the program builds it.
  std::string url(std::string_view name = "orvane.db") const {
    return "sqlite:" + (path_ / name).string() + "?mode=rwc";
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvane::test
