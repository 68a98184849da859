/*
 * Pins the exact text that append_f64 and append_f32 write for floating-point numbers. Tables fix
 * where plain notation gives way to an exponent and what non-finite values become, and a sweep
 * over magnitudes checks that strtod recovers the same double.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/write.h"

namespace orvane::json {
namespace {

// Starts from an empty string, since append_f64 adds to what is there.
std::string f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}
std::string f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

TEST(FloatFormat, SixtyFourBitNotations) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-0.35, "-0.35"},
      {0.6, "0.6"},
      {2.0, "2.0"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e+300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  // The rows sit on both sides of each switch: 0.00001 stays plain but 1e-6 gets an exponent, and
  // 1e15 stays plain but 1e16 does not.
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

TEST(FloatFormat, NonFiniteIsNull) {
  EXPECT_EQ(f64(std::nan("")), "null");
  EXPECT_EQ(f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f64(-std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(f32(std::nanf("")), "null");
}

TEST(FloatFormat, ThirtyTwoBitUsesItsOwnShortestDigits) {
  EXPECT_EQ(f32(0.1f), "0.1");  // as a double it would be 0.10000000149011612
  EXPECT_EQ(f32(0.25f), "0.25");
  EXPECT_EQ(f32(1.0f), "1.0");
  EXPECT_EQ(f32(0.5f), "0.5");
  EXPECT_EQ(f32(3.4028235e38f), "3.4028235e+38");
  EXPECT_EQ(f32(1e-6f), "1e-6");
}

TEST(FloatFormat, EveryWrittenValueReadsBack) {
  // Walk a spread of magnitudes, both signs, and check the round trip.
  for (int e = -320; e <= 308; e += 7) {
    // A short mantissa, one with 17 digits and one just under 10.
    for (double m : {1.0, 1.2345678901234567, 9.999999999999998}) {
      double v = m * std::pow(10.0, e);
      // A non-finite v would be written as null, which strtod cannot turn back into v.
      if (!std::isfinite(v) || v == 0) continue;
      for (double s : {v, -v}) {
        std::string t = f64(s);
        // Exact equality is meant: the digits must identify this very double, not a near one.
        EXPECT_EQ(std::strtod(t.c_str(), nullptr), s) << t;
      }
    }
  }
}

}  // namespace
}  // namespace orvane::json
