#include "capture/resampler.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::capture {
namespace {

constexpr double kPi = std::numbers::pi;

// Runs `input` through a fresh resampler to 16 kHz, block by block; a tail shorter than a
// block is left out, as the mixer leaves it in the ring.
std::vector<float> resample(std::uint32_t rate, const std::vector<float>& input) {
  auto r = Resampler::create(rate, 16000);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  const std::size_t n = r->input_frames();
  std::vector<float> out;
  std::vector<float> block(r->output_frames());
  for (std::size_t at = 0; at + n <= input.size(); at += n) {
    EXPECT_TRUE(r->process(std::span(input).subspan(at, n), block).has_value());
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

std::vector<float> sine(std::uint32_t rate, double freq, double amplitude, double seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(amplitude * std::sin(2 * kPi * freq * i / rate));
  return v;
}

double rms(const std::vector<float>& v, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(v.size() - from));
}

struct BlockCase {
  std::uint32_t rate;
  std::size_t in;
  std::size_t out;
};

TEST(ResamplerTest, EveryTwentyMillisecondChunkGivesExactlyItsShareOfOutput) {
  const BlockCase cases[] = {
      {8000, 160, 320},    {16000, 320, 320},  {22050, 441, 320}, {24000, 480, 320},
      {32000, 640, 320},   {44100, 882, 320},  {48000, 960, 320}, {88200, 1764, 320},
      {96000, 1920, 320},  {192000, 3840, 320}, {8050, 161, 320},
      // Not divisible by 50: the shortest whole block of at least 20 ms (40 ms here).
      {11025, 441, 640},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.rate);
    auto r = Resampler::create(c.rate, 16000);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->input_frames(), c.in);
    EXPECT_EQ(r->output_frames(), c.out);
    // A second of input (whole blocks) gives exactly a second at 16 kHz, block after block.
    const std::vector<float> out = resample(c.rate, sine(c.rate, 440, 0.5, 1.0));
    EXPECT_EQ(out.size(), c.rate / c.in * c.out);
  }
}

TEST(ResamplerTest, RefusesRatesItCannotServeAndBlocksOfTheWrongSize) {
  EXPECT_FALSE(Resampler::create(0, 16000).has_value());
  EXPECT_FALSE(Resampler::create(48000, 0).has_value());
  EXPECT_FALSE(Resampler::create(Resampler::kMaxRate + 1, 16000).has_value());

  auto r = Resampler::create(48000, 16000);
  ASSERT_TRUE(r.has_value());
  std::vector<float> in(959), out(320);
  EXPECT_FALSE(r->process(in, out).has_value());
  in.resize(960);
  out.resize(319);
  EXPECT_FALSE(r->process(in, out).has_value());
}

TEST(ResamplerTest, SixteenKilohertzPassesThroughUnchanged) {
  std::vector<float> in(3200);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  auto r = Resampler::create(16000, 16000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->delay_frames(), 0.0);
  EXPECT_EQ(resample(16000, in), in);
}

// A tone in the pass band keeps its frequency, amplitude and shape: the output matches the
// ideal 16 kHz tone, 10 ms late, sample by sample.
TEST(ResamplerTest, PassBandToneMatchesTheIdealSignalTenMillisecondsLate) {
  for (const std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
    for (const double freq : {1000.0, 3000.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz in, " << freq << " Hz tone");
      const double amplitude = 0.8;
      const std::vector<float> out = resample(rate, sine(rate, freq, amplitude, 1.0));
      ASSERT_EQ(out.size(), 16000u);
      double worst = 0;
      for (std::size_t m = 400; m < out.size(); ++m) {  // past the start-up of the filter
        const double t = (static_cast<double>(m) - 160.0) / 16000.0;
        worst = std::max(worst, std::abs(out[m] - amplitude * std::sin(2 * kPi * freq * t)));
      }
      EXPECT_LT(worst, 1e-4 * amplitude);
    }
  }
}

TEST(ResamplerTest, PassBandReachesSevenKilohertzAtFullLevel) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> out = resample(rate, sine(rate, 7000, 0.5, 0.5));
    EXPECT_NEAR(rms(out, 800), 0.5 / std::sqrt(2.0), 0.5e-3);
  }
}

// Everything above the 8 kHz Nyquist frequency of the output would fold back into the
// speech band; it must be gone, not aliased.
TEST(ResamplerTest, ContentAboveEightKilohertzIsRemoved) {
  for (const std::uint32_t rate : {48000u, 44100u, 22050u}) {
    for (const double freq : {8300.0, 9000.0, 10000.0, 10900.0, 15000.0, 21000.0}) {
      if (freq >= rate / 2.0) continue;
      SCOPED_TRACE(testing::Message() << rate << " Hz in, " << freq << " Hz tone");
      const std::vector<float> out = resample(rate, sine(rate, freq, 1.0, 0.5));
      const double level_db = 20 * std::log10(rms(out, 800) / std::sqrt(0.5) + 1e-20);
      EXPECT_LT(level_db, -100.0);
    }
  }
}

TEST(ResamplerTest, ResetForgetsThePreviousBlock) {
  auto r = Resampler::create(48000, 16000);
  ASSERT_TRUE(r.has_value());
  std::vector<float> loud(960, 0.9f), silent(960, 0.0f), out(320);
  ASSERT_TRUE(r->process(loud, out).has_value());
  r->reset();
  ASSERT_TRUE(r->process(silent, out).has_value());
  for (const float s : out) EXPECT_EQ(s, 0.0f);
}

// A block of sound rings on into the silence after it, then the output is exact zeros,
// and sound after a long silence comes out as from a fresh resampler.
TEST(ResamplerTest, SilenceAfterSoundCarriesItsTailThenNothing) {
  auto r = Resampler::create(48000, 16000);
  auto fresh = Resampler::create(48000, 16000);
  ASSERT_TRUE(r && fresh);
  const std::vector<float> tone = sine(48000, 1000, 0.5, 0.02);
  const std::vector<float> silent(960, 0.0f);
  std::vector<float> out(320), expected(320);
  ASSERT_TRUE(r->process(tone, out).has_value());
  ASSERT_TRUE(r->process(silent, out).has_value());
  EXPECT_GT(rms(out, 0), 0.01) << "the block's tail was lost";
  for (int k = 0; k < 50; ++k) {
    ASSERT_TRUE(r->process(silent, out).has_value());
    for (const float v : out) ASSERT_EQ(v, 0.0f) << "block " << k;
  }
  ASSERT_TRUE(r->process(tone, out).has_value());
  ASSERT_TRUE(fresh->process(tone, expected).has_value());
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace orvane::capture
