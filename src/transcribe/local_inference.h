// Local transcription with whisper.cpp on the CPU: the fallback for chunks whose cloud
// transcription gave no result. One batch per track loads the model once, transcribes
// its chunks one after the other on a blocking worker and frees the model.
//
// Local segments take the form of cloud ones, with times in milliseconds from the start
// of the chunk and fixed quality values (no_speech_prob 0, avg_logprob 0,
// compression_ratio 1) so that the metric filters never drop them. whisper.cpp may place
// the end of a segment past the end of the audio it was given (its timestamps run to the
// end of its 30-second window); both times are clamped to the chunk's length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/channel.h"
#include "records/transcript.h"
#include "transcribe/threads.h"

struct whisper_context;

namespace orvane::transcribe {

struct WhisperContextFree {
  void operator()(whisper_context* context) const;
};
using WhisperModel = std::unique_ptr<whisper_context, WhisperContextFree>;

// Checks that `path` is a whisper model whisper.cpp can load and run safely: the ggml
// magic, header values it relies on (an English or multilingual vocabulary size, head
// counts that divide the widths, a known weight type), a vocabulary holding " " and
// tensor records inside the file. whisper.cpp itself trusts these values: a damaged
// file would corrupt memory, divide by zero or abort the process.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path);

// Loads the model for CPU inference (no GPU, no flash attention, no DTW timestamps).
// Errors: "model path not UTF-8", "Whisper load: ..." (missing, unreadable, damaged).
std::expected<WhisperModel, std::string> load_whisper_model(const std::filesystem::path& path);

// Transcribes one chunk: beam search of width 5, temperature 0 without fallback,
// no-speech threshold 0.6, on `threads` threads; language "auto" lets the
// model detect it, any other text is passed on as it is. An empty slice gives no
// segments without running anything. Segments without text after trimming are left out.
// Errors: "Whisper state: ...", "Whisper inference: ...".
std::expected<std::vector<records::CloudSegment>, std::string> whisper_transcribe(
    whisper_context& model, std::span<const float> slice, std::string_view language,
    int threads = threads_per_track());

// One chunk for local inference: its chunk index and its samples [start, end) of the track.
struct LocalWorkItem {
  std::size_t chunk_index = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
};

struct LocalChunkResult {
  std::size_t chunk_index = 0;
  std::vector<records::CloudSegment> segments;
};

struct LocalBatch {
  std::filesystem::path model_path;
  std::vector<LocalWorkItem> work;
  std::string language;
  std::string meeting_id;
  std::shared_ptr<const std::vector<float>> samples;  // the whole track, shared
  // Chunks transcribed locally so far, shared with the track; counted only when
  // report_progress is set. None: a counter of this batch's own.
  std::shared_ptr<std::atomic<std::uint32_t>> local_counter;
  ipc::ChannelPtr channel;  // the job's onCapture channel, or none
  std::uint32_t local_total = 0;
  bool report_progress = false;
  int threads = threads_per_track();  // per whisper run
};

// Transcribes the batch's chunks in order. With report_progress, each finished chunk
// (an empty one too) raises the counter and sends TranscriptLocalProgress {meetingId,
// done, total}. The first error ends the batch and discards what was done; a work item
// outside the track is an error too. Blocking: run it on a blocking worker.
std::expected<std::vector<LocalChunkResult>, std::string> transcribe_chunks_locally(const LocalBatch& batch);

}  // namespace orvane::transcribe
