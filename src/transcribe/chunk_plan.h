// The chunk plan of a track: chunks of at most 60 s, cut where possible in the middle of
// a silence that lies 50 to 60 s into the chunk, else cut at 60 s with the next chunk
// starting 5 s earlier so that no word is lost at the seam.
//
// A chunk's position in the plan is its chunk index; the chunks are in ascending order
// and together cover the whole track.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transcribe/vad.h"

namespace orvane::transcribe {

struct ChunkPlan {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;   // one past the last sample
  std::int64_t start_ms = 0;      // start_sample / 16: the chunk's offset on the track
  std::int64_t overlap_ms = 0;    // 5000 when the chunk repeats the previous one's last 5 s
  std::int64_t speech_ms = 0;     // samples outside every silence gap, / 16

  bool operator==(const ChunkPlan&) const = default;
};

inline constexpr std::uint64_t kMaxChunkSamples = 960'000;  // 60 s
inline constexpr std::uint64_t kCutWindowStart = 800'000;   // 50 s into the chunk
inline constexpr std::uint64_t kMinCutGap = 4'800;          // 300 ms of silence
inline constexpr std::uint64_t kFixedStep = 880'000;        // 55 s: 5 s shared
inline constexpr std::int64_t kOverlapMs = 5'000;

// The plan of a track of `total` samples with the silence `gaps` (ascending, not
// overlapping). No gap (detection failed, not run, or speech throughout) plans fixed
// 60 s chunks 55 s apart. An empty track has an empty plan.
std::vector<ChunkPlan> plan_chunks(std::uint64_t total, std::span<const SilenceGap> gaps);

// Milliseconds of [a, b) that lie in no gap, rounded down; 0 when gaps cover it.
std::int64_t speech_ms_in(std::uint64_t a, std::uint64_t b, std::span<const SilenceGap> gaps);

}  // namespace orvane::transcribe
