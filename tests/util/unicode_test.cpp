#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

TEST(Unicode, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xE2\x82z", "\xEF\xBF\xBDz"},              // cut-short sequence: one replacement
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},             // cut short at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong lead
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(to_valid_utf8_per_subpart(c.in), c.out);
}

TEST(Unicode, ReplacesEachInvalidByte) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},  // one per byte, unlike the subpart rule
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(Unicode, CountsRunsOfNonWhiteSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words("  one\ttwo\n three "), 3u);
  EXPECT_EQ(count_words("a\xE3\x80\x80" "b"), 2u);  // an ideographic space parts words
}

TEST(Unicode, SplitsWordsAsCountWordsCounts) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"  one\ttwo\n three ", {"one", "two", "three"}},
      {"a\xE3\x80\x80" "b", {"a", "b"}},          // an ideographic space parts words
      {"a\xFF b", {"a\xFF", "b"}},                  // an ill-formed byte belongs to its word
      {"\xC2\xA0x\xC2\xA0", {"x"}},               // U+00A0 is white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_words(c.in), c.words) << c.in;
    EXPECT_EQ(count_words(c.in), c.words.size()) << c.in;
  }
}

TEST(Unicode, CutsOnlyAtCharacterBoundaries) {
  struct Case {
    std::string_view text;
    std::size_t at, want;
  } cases[] = {
      {"abc", 1, 1},
      {"abc", 3, 3},
      {"abc", 10, 3},                        // past the end
      {"a\xC3\xA9z", 2, 1},                  // inside "é": back to its lead byte
      {"a\xC3\xA9z", 3, 3},
      {"\xF0\x9F\x98\x80", 3, 0},            // inside the only character
      {"\x80\x80", 1, 0},                     // never below the start
  };
  for (const Case& c : cases) EXPECT_EQ(char_boundary_before(c.text, c.at), c.want) << c.text << " @" << c.at;
}

TEST(Unicode, EncodesCodePoints) {
  struct Case {
    char32_t code_point;
    std::string_view want;
  } cases[] = {
      {U'A', "A"},          {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},  {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"},   {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + std::string(c.want)) << std::hex << static_cast<std::uint32_t>(c.code_point);
  }
}

}  // namespace
}  // namespace orvane::util
