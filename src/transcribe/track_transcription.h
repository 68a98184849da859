// The transcription of one recorded track: read the WAV file, detect speech, plan chunks
// of at most 60 s, and get every chunk's segments from the chunk result cache of an
// earlier run of the same job, as nothing (less than half a second of speech), from the
// cloud (at most four uploads of the track at a time) or, for chunks the cloud could not
// do, from local whisper inference. Each new chunk result is cached as soon as it is
// known, so a job run again after a restart sends only the chunks that were missing.
//
// A cached row is reused only when it was made for the same chunk: its offset, its
// overlap trim and its end must be those of the current plan's chunk. A plan that changed
// between runs (speech detection ran in one and not in the other) would otherwise place
// old segments at the wrong times, drop them or transcribe a stretch twice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript.h"
#include "transcribe/chunk_plan.h"
#include "transcribe/cloud_client.h"
#include "transcribe/job.h"
#include "transcribe/vad.h"

namespace orvane::transcribe {

inline constexpr std::int64_t kMinSpeechMs = 500;  // chunks with less speech are not sent

struct TrackResult {
  // Times in milliseconds from the start of the track, sorted by start.
  std::vector<records::CloudSegment> segments;
  // None when speech detection did not run or failed.
  std::optional<std::vector<SpeechRange>> speech_ranges;
};

struct TrackInput {
  std::string job_id;
  std::string track;  // "mic" or "sys"
  std::filesystem::path wav_path;
  std::shared_ptr<SessionRefreshLock> session_refresh_lock;
  bool report_progress = false;  // TranscriptProgress / TranscriptLocalProgress
};

std::expected<TrackResult, std::string> transcribe_track(const JobContext& ctx, const TrackInput& input);

// One cached chunk result as stored.
struct CachedChunk {
  std::int64_t chunk_index = 0;
  std::int64_t offset_ms = 0;
  std::int64_t trim_before_ms = 0;
  std::string segments_json;
  std::optional<std::int64_t> end_sample;  // one past the chunk's last sample; none in older rows
};

// Writes (or replaces) the chunk's cache row; failures are logged, never answered.
void save_chunk_result(const JobContext& ctx, std::string_view job_id, std::string_view track,
                       const ChunkPlan& chunk, std::string_view source,
                       const std::vector<records::CloudSegment>& segments, std::size_t chunk_index);

// Every cached row of the job's track; an error text when the read fails.
std::expected<std::vector<CachedChunk>, std::string> load_chunk_cache(db::Pool& pool, std::string_view job_id,
                                                                      std::string_view track);

// Whether the cached row for chunk `index` was made for that chunk of `plan` (see the
// header comment). `rows` are the track's cached rows by chunk index.
bool cached_row_fits(const std::vector<ChunkPlan>& plan, std::size_t index,
                     const std::vector<std::optional<CachedChunk>>& rows);

}  // namespace orvane::transcribe
