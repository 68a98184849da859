// The chunk plan: fixed 60-second chunks without silences, cuts at the latest silence of
// the 50-60 s window otherwise, the overlap bookkeeping, and the speech per chunk.

#include "transcribe/chunk_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvane::transcribe {
namespace {

using Gaps = std::vector<SilenceGap>;

// Checks plan_chunks, which splits a track into chunks, and the speech_ms_in and speech_ranges_ms
// functions that work from the same silence gaps. Positions are samples at 16 per millisecond, so
// 800'000, 880'000 and 960'000 are 50, 55 and 60 seconds. The first tests pin exact plans for
// hand-made gaps, and the last one checks general rules on random gap lists. This helper prints a
// plan as text for the failure messages.
std::string describe(const std::vector<ChunkPlan>& plan) {
  std::string out;
  for (const ChunkPlan& c : plan)
    out += "[" + std::to_string(c.start_sample) + "," + std::to_string(c.end_sample) + ") ov " +
           std::to_string(c.overlap_ms) + " sp " + std::to_string(c.speech_ms) + "\n";
  return out;
}

TEST(ChunkPlan, ShortTracksAreOneChunk) {
  // An empty track has no chunks at all, rather than one of length zero.
  EXPECT_TRUE(plan_chunks(0, {}).empty());
  // 960'000 is the longest track that still fits one chunk. A single sample is a chunk too, with 0
  // ms of speech, because 1 / 16 rounds down.
  for (std::uint64_t total : {1ull, 16ull, 480'000ull, 960'000ull}) {
    SCOPED_TRACE(total);
    EXPECT_EQ(plan_chunks(total, {}),
              (std::vector<ChunkPlan>{{0, total, 0, 0, std::int64_t(total / 16)}}));
  }
}

TEST(ChunkPlan, OneSampleOverSixtySecondsGivesAnOverlappingSecondChunk) {
  // The second chunk steps back 80'000 samples, the 5 s it shares with the first. It has 80'001
  // samples, and the odd one is lost in rounding to 5'000 ms.
  EXPECT_EQ(plan_chunks(960'001, {}), (std::vector<ChunkPlan>{{0, 960'000, 0, 0, 60'000},
                                                              {880'000, 960'001, 55'000, 5'000, 5'000}}));
}

// Cut placement for a chunk starting at 0 on a track long enough to need a cut.
TEST(ChunkPlan, CutsAtTheLatestQualifyingSilenceInTheWindow) {
  constexpr std::uint64_t kTotal = 2'000'000;
  struct Case {
    const char* name;
    Gaps gaps;
    std::uint64_t first_end;  // where the first chunk ends
  };
  // The window is 800'000..960'000. A gap is first clipped to it, must then still have 4'800
  // samples (300 ms), and is cut in its middle. So 790'000..805'000 counts as 800'000..805'000 and
  // cuts at 802'500, while 700'000..804'799 keeps 4'799 samples and is passed over.
  const Case cases[] = {
      {"exactly 300 ms inside the window", {{850'000, 854'800}}, 852'400},
      {"one sample short of 300 ms", {{850'000, 854'799}}, 960'000},
      {"only the part inside the window counts", {{790'000, 805'000}}, 802'500},
      {"a gap ending just after the window start is too short", {{700'000, 804'799}}, 960'000},
      {"a gap reaching past the window end is clipped", {{950'000, 970'000}}, 955'000},
      {"the later of two midpoints", {{810'000, 820'000}, {900'000, 910'000}}, 905'000},
      {"the later midpoint, whatever the gap order", {{900'000, 910'000}, {810'000, 820'000}}, 905'000},
      {"a long early gap loses to a short late one", {{800'000, 900'000}, {940'000, 944'800}}, 942'400},
      {"a gap before the window is ignored", {{100'000, 700'000}}, 960'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_chunks(kTotal, c.gaps);
    ASSERT_GE(plan.size(), 2u) << describe(plan);
    EXPECT_EQ(plan[0].start_sample, 0u);
    EXPECT_EQ(plan[0].end_sample, c.first_end) << describe(plan);
    // 960'000 can stand for "no cut" because a silence cut cannot land there: the latest possible
    // one is the middle of 955'200..960'000, which is 957'600.
    const bool cut = c.first_end != 960'000;
    EXPECT_EQ(plan[1].start_sample, cut ? c.first_end : 880'000u);
    EXPECT_EQ(plan[1].overlap_ms, cut ? 0 : 5'000);
  }
}

TEST(ChunkPlan, OverlapFollowsHowThePreviousChunkEnded) {
  // Chunk 0 has no silence (fixed, 60 s); chunk 1 starts at 55 s and is cut at a silence
  // (its successor gets no overlap) but itself still carries the 5 s overlap.
  const Gaps gaps = {{880'000 + 900'000, 880'000 + 910'000}};
  const auto plan = plan_chunks(3'000'000, gaps);
  ASSERT_GE(plan.size(), 3u) << describe(plan);
  EXPECT_EQ(plan[0].end_sample, 960'000u);
  EXPECT_EQ(plan[1].start_sample, 880'000u);
  EXPECT_EQ(plan[1].overlap_ms, 5'000);
  EXPECT_EQ(plan[1].end_sample, 880'000u + 905'000u);
  EXPECT_EQ(plan[2].start_sample, plan[1].end_sample);
  EXPECT_EQ(plan[2].overlap_ms, 0);
  // The chunk ends in the middle of the gap, so 5'000 of its 905'000 samples are silent and 56'250
  // ms of speech remain. The overlap it shares with chunk 0 is counted as speech as well.
  EXPECT_EQ(plan[1].speech_ms, std::int64_t((905'000 - 5'000) / 16));  // half the gap is inside
}

TEST(ChunkPlan, WithoutGapsChunksAreSixtySecondsSharingFive) {
  constexpr std::uint64_t kTotal = 5'000'000;
  const auto plan = plan_chunks(kTotal, {});
  // The sixth chunk starts at 4'400'000 and has 600'000 samples left, which fits one chunk, so the
  // plan ends there.
  ASSERT_EQ(plan.size(), 6u) << describe(plan);
  // Written as i + 1 < size so that an empty plan would not wrap the unsigned subtraction.
  for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[i].start_sample, i * 880'000);
    EXPECT_EQ(plan[i].end_sample - plan[i].start_sample, 960'000u);
    EXPECT_EQ(plan[i].speech_ms, 60'000);
    EXPECT_EQ(plan[i].start_ms, std::int64_t(i * 55'000));
    EXPECT_EQ(plan[i].overlap_ms, i == 0 ? 0 : 5'000);
    EXPECT_EQ(plan[i + 1].start_sample, plan[i].end_sample - 80'000);
  }
  const ChunkPlan& last = plan.back();
  EXPECT_EQ(last.end_sample, kTotal);
  EXPECT_EQ(last.overlap_ms, 5'000);
  EXPECT_EQ(last.speech_ms, std::int64_t((kTotal - last.start_sample) / 16));
}

TEST(ChunkPlan, ATrackWithoutSpeechIsCutEveryFiftyFiveSeconds) {
  constexpr std::uint64_t kTotal = 4'000'000;
  // The gap covers every window completely, so each cut is in the window's middle, 55 s after the
  // chunk's start. The starts equal those of fixed chunks, but chunks cut at a silence share
  // nothing.
  const Gaps gaps = {{0, kTotal}};
  const auto plan = plan_chunks(kTotal, gaps);
  ASSERT_EQ(plan.size(), 5u) << describe(plan);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan[i].start_sample, i * 880'000);
    EXPECT_EQ(plan[i].end_sample, std::min<std::uint64_t>((i + 1) * 880'000, kTotal));
    EXPECT_EQ(plan[i].overlap_ms, 0);
    EXPECT_EQ(plan[i].speech_ms, 0);
  }
  EXPECT_TRUE(speech_ranges_ms(kTotal, gaps).empty());
}

TEST(ChunkPlan, SpeechCountsOnlySamplesOutsideGaps) {
  EXPECT_EQ(speech_ms_in(0, 16'000, {}), 1'000);
  // The second gap runs past the range and counts only up to 16'000: 16'000 - 4'000 - 4'000 leaves
  // 8'000 samples, or 500 ms.
  EXPECT_EQ(speech_ms_in(0, 16'000, Gaps{{4'000, 8'000}, {12'000, 20'000}}), 500);
  EXPECT_EQ(speech_ms_in(8'000, 16'000, Gaps{{0, 10'000}}), 375);
  EXPECT_EQ(speech_ms_in(0, 16'000, Gaps{{0, 16'000}}), 0);
  EXPECT_EQ(speech_ms_in(0, 15, {}), 0);  // less than a millisecond
  // Overlapping gaps can count more silence than the chunk has; that is no speech, not a wrap.
  EXPECT_EQ(speech_ms_in(0, 16'000, Gaps{{0, 12'000}, {4'000, 16'000}}), 0);
}

// Whatever the silences, a plan covers the track in order, keeps every chunk but the last
// within 802 400..960 000 samples, overlaps only after a fixed chunk, and counts speech
// exactly.
TEST(ChunkPlan, InvariantsHoldForRandomGapLists) {
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t total = std::uniform_int_distribution<std::uint64_t>(1, 12'000'000)(rng);
    Gaps gaps;
    std::uint64_t p = 0;
    while (true) {
      // Gaps come out sorted and apart, as each starts at least one sample after the last one
      // ended. Lengths of 1 to 40'000 fall on both sides of the 4'800 needed for a cut.
      p += std::uniform_int_distribution<std::uint64_t>(1, 400'000)(rng);
      const std::uint64_t end = p + std::uniform_int_distribution<std::uint64_t>(1, 40'000)(rng);
      if (end > total) break;
      gaps.emplace_back(p, end);
      p = end;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", total " + std::to_string(total));
    const auto plan = plan_chunks(total, gaps);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.front().start_sample, 0u);
    EXPECT_EQ(plan.front().overlap_ms, 0);
    EXPECT_EQ(plan.back().end_sample, total);
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const ChunkPlan& c = plan[i];
      // Fatal, because the unsigned subtractions below would wrap if a chunk ended before it
      // started.
      ASSERT_LT(c.start_sample, c.end_sample);
      EXPECT_EQ(c.start_ms, std::int64_t(c.start_sample / 16));
      // Counts the silence a second time, independently of the code under test. Samples are summed
      // first and divided by 16 once; rounding each gap on its own could give a different result.
      std::uint64_t silence = 0;
      for (const auto& [a, b] : gaps)
        silence += std::max(a, c.start_sample) < std::min(b, c.end_sample)
                       ? std::min(b, c.end_sample) - std::max(a, c.start_sample)
                       : 0;
      EXPECT_EQ(c.speech_ms, std::int64_t((c.end_sample - c.start_sample - silence) / 16));
      if (i + 1 == plan.size()) break;
      const std::uint64_t length = c.end_sample - c.start_sample;
      // The shortest chunk is cut in the middle of a 300 ms gap at the window's very start:
      // 800'000 + 2'400. The last chunk has left the loop by now, as it may be shorter.
      EXPECT_GE(length, 802'400u);
      EXPECT_LE(length, 960'000u);
      const ChunkPlan& next = plan[i + 1];
      // A full 60 s marks a fixed chunk, as a silence cut ends at 957'600 at the latest. In the
      // other branch the next chunk must start exactly where this one ends, so no sample is
      // skipped or repeated.
      if (length == 960'000 && next.start_sample == c.start_sample + 880'000) {
        EXPECT_EQ(next.overlap_ms, 5'000);
      } else {
        EXPECT_EQ(next.start_sample, c.end_sample);
        EXPECT_EQ(next.overlap_ms, 0);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::transcribe
