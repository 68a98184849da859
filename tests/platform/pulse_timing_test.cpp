// How a stream's timing after a long stop is judged, from figures read off PulseAudio and
// pipewire-pulse after the recording program was stopped for 20 s (48 kHz stereo float, a
// 4 MiB buffer: 10.92 s).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/pulse_stream.h"

namespace orvane::platform {
namespace {

TEST(PulseTimingTest, AFigurePastTheBufferIsBelievedOnlyWhereTheServerItselfHoldsNoMore) {
  constexpr std::uint32_t kRate = 48000;
  // A stereo float frame takes 8 bytes, so this is 524288 frames.
  constexpr std::int64_t kBuffer = (4 << 20) / 8;
  // The cast truncates, but inputs and expected values go through the same conversion, so they can
  // be compared exactly.
  const auto frames = [](double s) { return static_cast<std::int64_t>(s * kRate); };
  struct Case {
    const char* what;
    // `ago` less `here` is the server's own part: 12.41 - 1.73 = 10.68 s fits the 10.92 s buffer
    // and is believed, 20.03 - 0.14 = 19.89 s does not.
    double ago, here, skip_pending;  // seconds
    // Empty where no figure can be believed; otherwise the larger of `ago` and `here`, as in 0.5
    // against 1.0 giving 1.0.
    std::optional<double> frames_ago;
    // Independent of `frames_ago`: a stop can be full with no believable figure.
    bool full;
  };
  const Case cases[] = {
      {"PulseAudio kept its buffer, 1.7 s of it waits here", 12.41, 1.73, 0, 12.41, true},
      {"PulseAudio on a loaded machine: more waited on its way, the server's own part is its buffer", 13.08, 2.16, 0,
       13.08, true},
      {"PulseAudio, far more on its way", 20.0, 9.5, 0, 20.0, true},
      {"pipewire-pulse counts what it threw away before its read position skips", 20.03, 0.14, 0, std::nullopt, true},
      {"pipewire-pulse's skip has shown but is not told yet", 20.02, 0.16, 19.86, std::nullopt, true},
      {"a server's own part past its buffer", 15.0, 1.0, 0, std::nullopt, true},
      {"a full buffer within its margin", 10.85, 0.1, 0, 10.85, true},
      {"not full: what waits here was captured before now", 0.5, 1.0, 0, 1.0, false},
      {"a short stop", 4.0, 0.2, 0, 4.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto timing = judge_timing(frames(c.ago), frames(c.here), static_cast<std::uint64_t>(frames(c.skip_pending)),
                                     kBuffer, kRate);
    // Presence is compared first, since the value check below is skipped when either side is
    // empty.
    EXPECT_EQ(timing.frames_ago.has_value(), c.frames_ago.has_value());
    if (c.frames_ago && timing.frames_ago) EXPECT_EQ(*timing.frames_ago, frames(*c.frames_ago));
    EXPECT_EQ(timing.full, c.full);
  }
}

}  // namespace
}  // namespace orvane::platform
