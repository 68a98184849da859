/*
 * Walks a track from its start and splits it into chunks, each with the speech time left once its
 * silence is subtracted. While more than one maximum chunk remains, it looks for a cut inside a
 * late gap, and without one takes the full length and steps back for an overlap. Positions are in
 * samples, 16 to the millisecond.
 */
#include "transcribe/chunk_plan.h"

#include <algorithm>
#include <optional>

namespace orvane::transcribe {

// For [0, 16000) and a gap [4000, 12000), 8000 samples remain, which is 500 ms.
std::int64_t speech_ms_in(std::uint64_t a, std::uint64_t b, std::span<const SilenceGap> gaps) {
  if (b <= a) return 0;
  std::uint64_t silence = 0;
  for (const auto& [gap_start, gap_end] : gaps) {
    const std::uint64_t lo = std::max(gap_start, a);
    const std::uint64_t hi = std::min(gap_end, b);
    if (hi > lo) silence += hi - lo;
  }
  const std::uint64_t length = b - a;
  if (silence >= length) return 0;
  return std::int64_t((length - silence) / 16);
}

namespace {

// The latest midpoint of a gap that has at least kMinCutGap samples inside the cut
// window of a chunk starting at `start`.
std::optional<std::uint64_t> find_cut(std::uint64_t start, std::span<const SilenceGap> gaps) {
  const std::uint64_t window_start = start + kCutWindowStart;
  const std::uint64_t window_end = start + kMaxChunkSamples;
  std::optional<std::uint64_t> cut;
  for (const auto& [gap_start, gap_end] : gaps) {
    // Only silence inside the window counts: from start 0, the gap [780000, 820000) is clipped to
    // [800000, 820000) and gives the cut 810000.
    const std::uint64_t lo = std::max(gap_start, window_start);
    const std::uint64_t hi = std::min(gap_end, window_end);
    // hi < lo is tested first, since the unsigned difference would wrap.
    if (hi < lo || hi - lo < kMinCutGap) continue;
    const std::uint64_t candidate = lo + (hi - lo) / 2;
    if (candidate > start && (!cut || candidate > *cut)) cut = candidate;
  }
  return cut;
}

ChunkPlan make_chunk(std::uint64_t a, std::uint64_t b, std::int64_t overlap_ms,
                     std::span<const SilenceGap> gaps) {
  return ChunkPlan{.start_sample = a,
                   .end_sample = b,
                   .start_ms = std::int64_t(a / 16),
                   .overlap_ms = overlap_ms,
                   .speech_ms = speech_ms_in(a, b, gaps)};
}

}  // namespace

std::vector<ChunkPlan> plan_chunks(std::uint64_t total, std::span<const SilenceGap> gaps) {
  std::vector<ChunkPlan> plan;
  if (total == 0) return plan;
  std::uint64_t start = 0;
  std::int64_t pending_overlap = 0;
  // Either step is shorter than kMaxChunkSamples, so total - start cannot wrap and the last chunk
  // is never empty. 2,000,000 samples without gaps give starts at 0, 880000 and 1760000.
  while (total - start > kMaxChunkSamples) {
    if (const auto cut = find_cut(start, gaps)) {
      plan.push_back(make_chunk(start, *cut, pending_overlap, gaps));
      pending_overlap = 0;
      start = *cut;
    } else {
      plan.push_back(make_chunk(start, start + kMaxChunkSamples, pending_overlap, gaps));
      pending_overlap = kOverlapMs;
      start += kFixedStep;
    }
  }
  plan.push_back(make_chunk(start, total, pending_overlap, gaps));
  return plan;
}

}  // namespace orvane::transcribe
