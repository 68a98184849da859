#include "util/percent.h"

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(PercentDecode, DecodesEscapesAndLeavesBrokenOnesAsTheyAre) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view want;
  } cases[] = {
      {"", false, ""},
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},            // either case
      {"%C3%A9", false, "\xC3\xA9"},
      {"%FF", false, "\xFF"},              // bytes, not checked as UTF-8
      {"100%", false, "100%"},             // no digits
      {"%4", false, "%4"},                 // one digit
      {"%zz%4g", false, "%zz%4g"},         // not hex
      {"%%41", false, "%A"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},            // an escaped plus stays a plus
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.want) << c.in;
}

}  // namespace
}  // namespace orvane::util
