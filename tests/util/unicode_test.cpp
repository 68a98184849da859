#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::util {
namespace {

// Ill-formed UTF-8, each refused by every function of the module.
const std::string kInvalid[] = {
    "\xff",                  // never a UTF-8 byte
    "a\x80",                 // lone continuation byte
    "\xc3",                  // truncated two-byte sequence
    "\xe2\x80",              // truncated three-byte sequence
    "\xc0\xaf",              // overlong "/"
    "\xe0\x80\xaf",          // overlong, three bytes
    "\xed\xa0\x80",          // surrogate U+D800
    "\xf4\x90\x80\x80",      // above U+10FFFF
    " id\xfe ",              // invalid in the middle of otherwise trimmable text
};

TEST(Unicode, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x80\x83\xf0\x9f\x8e\x99\xf4\x8f\xbf\xbf"));
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  for (const std::string& s : kInvalid) {
    EXPECT_FALSE(is_valid_utf8(s)) << s;
    EXPECT_EQ(count_code_points(s), std::nullopt) << s;
    EXPECT_EQ(trim_white_space(s), std::nullopt) << s;
  }
}

TEST(Unicode, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("\xc3\xa9t\xc3\xa9"), 3u);        // été
  EXPECT_EQ(count_code_points("\xf0\x9f\x8e\x99 \xe4\xb8\xad"), 3u);  // 🎙 中
}

TEST(Unicode, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"id", "id"},
      {" \t\r\n id \r\n", "id"},
      {"\xc2\xa0id\xc2\xa0", "id"},                       // U+00A0 no-break space
      {"\xe2\x80\x83id\xe3\x80\x80", "id"},               // U+2003 em space, U+3000
      {"\xc2\x85\x0b\x0cid\xe2\x80\xa8", "id"},           // NEL, VT, FF, U+2028
      {"a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},           // inner white space stays
      {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},       // non-ASCII at the edges kept
      {"\xe2\x80\x8bid\xe2\x80\x8b", "\xe2\x80\x8bid\xe2\x80\x8b"},  // U+200B is not White_Space
      {" \xc2\xa0\t\xe3\x80\x80\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace orvane::util
