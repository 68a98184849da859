// The peers CTest runs one test at a time with (tests/CMakeLists.txt gives each group of
// suites its RESOURCE_LOCK and names it in ORVANE_TEST_LOCK): a test that starts such a
// peer outside its group would run beside others of its kind, so it fails and says where
// to add its suite. Outside CTest the variable is not set and nothing is checked.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::test {

// Why a test may not start the peer that `lock` guards here, if it may not.
inline std::optional<std::string> refused_without_lock(std::string_view lock, std::string_view list) {
  const char* held = std::getenv("ORVANE_TEST_LOCK");
  if (!held || std::string_view(held) == lock) return std::nullopt;
  return "this test starts a peer that CTest runs one test at a time with (" + std::string(lock) +
         "): add its suite to " + std::string(list) + " in tests/CMakeLists.txt";
}

}  // namespace orvane::test
