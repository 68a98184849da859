// The audio tests find played sound in captured tracks by cross-correlation; a search that
// misses the true offset makes them fail when the audio is right.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "support/pulse_daemon.h"

namespace orvane::test {
namespace {

// Speech-like noise: `n` samples of a fixed pseudo-random sequence, after `lead` zeros.
std::vector<float> clip(std::size_t lead, std::size_t n, std::uint32_t seed) {
  std::vector<float> out(lead, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out.push_back(static_cast<float>(seed >> 8) / float(1 << 24) - 0.5f);
  }
  return out;
}

TEST(AlignmentSearchTest, FindsTheClipWhereverTheCaptureCutsItsSilence) {
  auto needle = clip(3000, 8000, 7);  // 3000 samples of leading silence
  needle.resize(needle.size() + 2000, 0.0f);  // and 2000 of trailing silence
  struct Case {
    const char* what;
    std::ptrdiff_t lag;      // where the needle's first sample lands in the haystack
    std::size_t hay_size;
  };
  const Case cases[] = {
      {"wholly inside", 5000, 20000},
      {"capture started inside the leading silence", -2000, 12000},
      {"capture started at the sound", -3000, 12000},
      {"capture stopped inside the trailing silence", 2000, 13500},
  };
  for (const auto& c : cases) {
    std::vector<float> hay(c.hay_size, 0.0f);
    for (std::size_t i = 0; i < needle.size(); ++i) {
      const auto at = c.lag + static_cast<std::ptrdiff_t>(i);
      if (at >= 0 && at < static_cast<std::ptrdiff_t>(hay.size())) hay[at] += 0.5f * needle[i];
    }
    const auto noise = clip(0, hay.size(), 99);
    for (std::size_t i = 0; i < hay.size(); ++i) hay[i] += 0.02f * noise[i];
    const auto found = best_alignment(hay, needle);
    EXPECT_GT(found.correlation, 0.95) << c.what;
    EXPECT_EQ(found.lag, c.lag) << c.what;
  }
}

TEST(AlignmentSearchTest, OtherSoundAndSliversOfOverlapDoNotMatch) {
  const auto needle = clip(0, 8000, 7);
  EXPECT_LT(peak_correlation(clip(0, 20000, 12345), needle), 0.1) << "a different sound";
  EXPECT_EQ(peak_correlation(std::vector<float>(20000, 0.0f), needle), 0.0) << "silence";
  // Only the last tenth of the sound was captured: too little to call it found.
  std::vector<float> tail(needle.end() - 800, needle.end());
  tail.resize(20000, 0.0f);
  EXPECT_LT(peak_correlation(tail, needle), 0.5);
}

}  // namespace
}  // namespace orvane::test
