/*
 * Checks which texts parse as a release version, how versions compare, and which refused texts are
 * still well-formed pre-releases or builds.
 */
#include "util/version.h"

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(Version, ParsesOnlyPlainReleaseVersions) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"0.1.28", Version{0, 1, 28}}, {"v1.2.3", Version{1, 2, 3}}, {"10.0.0", Version{10, 0, 0}},
      {"0.1", std::nullopt},         {"0.1.28-beta", std::nullopt}, {"01.2.3", std::nullopt},
      {"1.2.3.4", std::nullopt},     {"", std::nullopt},            {"1.2.99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  // Parts compare as numbers, 9 before 28; as text "0.1.28" would come first. The dereference
  // relies on both texts parsing.
  EXPECT_LT(*parse_version("0.1.9"), *parse_version("0.1.28"));
  EXPECT_LT(*parse_version("0.9.99"), *parse_version("1.0.0"));
}

// False covers both plain releases and malformed texts, so it alone does not mean the text is a
// release. Leading zeros are refused in a numeric pre-release part ("-01") but allowed in build
// data ("+001").
TEST(Version, TellsPreReleasesAndBuildsFromMalformedTexts) {
  struct Case {
    const char* text;
    bool pre_release_or_build;
  } cases[] = {
      {"0.1.29-rc1", true},     {"0.1.29-beta", true},       {"0.1.29+debug", true},
      {"v1.0.0-rc.1+b.5", true}, {"1.0.0-x-y.0.a-1", true},  {"1.0.0+001", true},
      {"0.1.29", false},        {"0.1", false},              {"garbage", false},
      {"", false},              {"0.1.29-", false},          {"0.1.29+", false},
      {"0.1.29-rc..1", false},  {"0.1.29-01", false},        {"0.1.29-rc_1", false},
      {"0.1.29.AppImage", false}, {"01.1.29-rc1", false},    {"0.1.29 -rc1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pre_release_or_build(c.text), c.pre_release_or_build) << c.text;
}

}  // namespace
}  // namespace orvane::util
