/*
 * Pins the byte order of the little-endian helpers and reads the 16-bit and 32-bit values back.
 */
#include "util/little_endian.h"

#include <array>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(LittleEndian, LowByteFirstBothWays) {
  std::array<std::uint8_t, 8> b{};
  put_le16(b.data(), 0xFFFE);
  EXPECT_EQ(b[0], 0xFE);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(get_le16(b.data()), 0xFFFE);

  // Four distinct bytes expose any swapped pair, and the set top bit exercises the shift into bit
  // 31.
  put_le32(b.data(), 0x80FF0102u);
  EXPECT_EQ((std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]}), (std::array<std::uint8_t, 4>{0x02, 0x01, 0xFF, 0x80}));
  EXPECT_EQ(get_le32(b.data()), 0x80FF0102u);

  put_le64(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(b, (std::array<std::uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace orvane::util
