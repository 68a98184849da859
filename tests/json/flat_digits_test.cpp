// The flat reader's integers at the edge of what it reads itself. Also built alone with
// the undefined-behaviour sanitizer (see tests/CMakeLists.txt), which turns an overflow
// while the digits are gathered into a failed run.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/flat.h"

namespace orvane::json {
namespace {

TEST(ReadFlatObjectDigits, ReadsUpToEighteenDigitsAndLeavesLongerNumbersToParse) {
  struct Case {
    std::string number;
    std::optional<std::int64_t> read;  // none: the reader gives up on the text
  } cases[] = {
      {"999999999999999999", 999'999'999'999'999'999},    // 18 digits
      {"-999999999999999999", -999'999'999'999'999'999},  // 18 digits, negative
      {"100000000000000000", 100'000'000'000'000'000},
      {"1000000000000000000", std::nullopt},    // 19 digits
      {"9999999999999999999", std::nullopt},    // 19 digits, past the signed range
      {"-9999999999999999999", std::nullopt},
      {"9223372036854775807", std::nullopt},    // INT64_MAX
      {"9223372036854775808", std::nullopt},    // one past it
      {"-9223372036854775808", std::nullopt},   // INT64_MIN
      {"-9223372036854775809", std::nullopt},   // one past it
      {"99999999999999999999", std::nullopt},   // 20 digits
      {"18446744073709551616", std::nullopt},   // 2^64
      {"123456789012345678901234567890", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    auto members = read_flat_object(R"({"n":)" + c.number + "}");
    ASSERT_EQ(members.has_value(), c.read.has_value());
    if (!members) continue;
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ((*members)[0].kind, FlatMember::Kind::integer);
    EXPECT_EQ((*members)[0].integer, *c.read);
  }
}

}  // namespace
}  // namespace orvane::json
