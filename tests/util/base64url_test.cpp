#include "util/base64url.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::util {
namespace {

TEST(Base64url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("foob"), "Zm9vYg");
  const std::vector<std::uint8_t> url_chars = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64url_encode(url_chars), "-__-");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

TEST(Base64url, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    bytes.push_back(static_cast<char>(n * 37 + 11));
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(base64url_decode(text), bytes) << n;
  }
}

TEST(Base64url, AcceptsCanonicalPadding) {
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
  EXPECT_EQ(base64url_decode("Zm9v"), "foo");
  EXPECT_EQ(base64url_decode(""), "");
}

TEST(Base64url, RefusesNonCanonicalText) {
  const char* refused[] = {
      "Z",         // one character over
      "Zm9vY",     // five: one over
      "Zh",        // "h" leaves non-zero trailing bits (canonical: "Zg")
      "Zm9",       // "9" leaves non-zero trailing bits (canonical: "Zm8")
      "Zh==",      // same, padded
      "Zg=",       // padding of the wrong length
      "Zg===",     // too much padding
      "Zm8==",     // two "=" where one belongs
      "Z===",      // padding standing for a single character
      "====",
      "Zg==Zg==",  // padding inside the text
      "Zm=v",
      "+/8=",      // the standard alphabet's characters
      "Zm9v\n",    // line break
      "Zm 9v",     // blank
      "Zm9v%",
  };
  for (const char* text : refused) {
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(base64url_decode(std::string_view("Zg\0", 3)), std::nullopt);
}

}  // namespace
}  // namespace orvane::util
