/*
 * Checks that the fixture helpers report a missing file as a failure naming it, and that a present
 * one is read to its full size.
 */
#include "support/fixture_files.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace orvane::test {
namespace {

TEST(FixtureFiles, AMissingFileFailsTheTestWithItsNameAndAnEmptyResult) {
  const std::string message =
      missing_fixture_message(fixture_path("no-such-fixture.bin"));
  EXPECT_EQ(message, std::string("missing test fixture: ") + ORVANE_TEST_DATA_DIR +
                         "/no-such-fixture.bin (see tests/data/README.md)");
  // The macro expects exactly one failure, so the inner EXPECT_TRUE has to hold: require_fixture
  // reports the file and returns an empty text.
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(require_fixture("no-such-fixture.bin").empty()),
                          "missing test fixture: ");
  EXPECT_NONFATAL_FAILURE((void)FixtureFile{"no-such-fixture.bin"}.path(), "no-such-fixture.bin (see tests/data/README.md)");
  EXPECT_FALSE(fixture_present("no-such-fixture.bin"));
}

TEST(FixtureFiles, APresentFileIsReadWhole) {
  // A missing file ends the test here, before file_size below would throw.
  ASSERT_TRUE(fixture_present("jfk.wav"));
  const std::string bytes = require_fixture("jfk.wav");
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.size(), std::filesystem::file_size(fixture_path("jfk.wav")));
}

}  // namespace
}  // namespace orvane::test
