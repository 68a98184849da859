// Speech detection on one recorded track: the Silero voice-activity detector of
// whisper.cpp run over the whole track, its speech segments turned into the track's
// silence gaps (in samples), and those back into speech ranges (in milliseconds).
//
// Tracks are 16 kHz mono float. The detector reports segment bounds in centiseconds and
// rounds the end of the last one up to its 512-sample window, past the end of the track;
// every bound is therefore clamped to the track, so no gap or range extends past it.
//
// Model files are checked before whisper.cpp sees them: its loaders trust the file's
// sizes and counts, and a damaged file (a dimension count above four, a window of 0
// samples, an unknown tensor type) would otherwise corrupt memory or divide by zero.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcribe/threads.h"

namespace orvane::transcribe {

inline constexpr std::uint32_t kTrackRate = 16000;

// (start, end) in samples, half open, start < end <= track length.
using SilenceGap = std::pair<std::uint64_t, std::uint64_t>;
// (start_ms, end_ms), milliseconds from the start of the track.
using SpeechRange = std::pair<std::int64_t, std::int64_t>;

// One speech segment as the detector reports it, in centiseconds.
struct VadSegment {
  float t0_cs = 0.0f;
  float t1_cs = 0.0f;
};

// Sample position of a detector time: t × 160 rounded half away from zero, 0 for a
// negative or undefined value, at most `total`.
std::uint64_t centiseconds_to_sample(float t_cs, std::uint64_t total);

// The silence gaps of a track of `total` samples around `segments`, taken in the order
// given: a forward-only cursor, so overlapping, out-of-order or inverted segments never
// give overlapping gaps. No segment gives the single gap (0, total) (none for an empty track).
std::vector<SilenceGap> silence_gaps_from_segments(std::span<const VadSegment> segments,
                                                   std::uint64_t total);

// Runs the detector over `samples` (threshold 0.5, speech at least 250 ms, silence at
// least 100 ms, no forced split, 30 ms padding, 0.1 s overlap) on `threads` threads, CPU
// only, with a detector loaded for this call and freed after it. Blocking.
// Errors: "VAD model path is not valid UTF-8", "VAD init: ..." (missing, unreadable or
// damaged model), "VAD inference: ..." (detection failed, or a track too long for the
// detector's 32-bit sample count).
std::expected<std::vector<SilenceGap>, std::string> vad_silence_gaps(
    std::span<const float> samples, const std::filesystem::path& model_path,
    int threads = kVadThreadsPerTrack);

// The complement of `gaps` within [0, total) as millisecond ranges (sample / 16, rounded
// down). No gap gives (0, ms(total)) for a non-empty track; the gap (0, total) gives none.
std::vector<SpeechRange> speech_ranges_ms(std::uint64_t total, std::span<const SilenceGap> gaps);

// The one voice-activity model the detector loads, Silero v5.1.2 in ggml form: its size
// and SHA-256.
inline constexpr std::uint64_t kVadModelBytes = 885'098;
inline constexpr std::string_view kVadModelSha256 = "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf";

// Checks that `path` is that model: the ggml magic, sane header values and tensor records
// inside the file (for a clear error), then the pinned size and SHA-256. Header values
// alone do not make a file safe: whisper.cpp aborts the process on many that look sane.
// The error says what is wrong ("cannot open ...: No such file or directory", "bad
// magic", "the file does not match the pinned checksum ...").
std::expected<void, std::string> check_vad_model_file(const std::filesystem::path& path);

// Routes whisper.cpp's and ggml's log output: errors become "[whisper] ..." lines of our
// log, everything else (load statistics, per-call timings) is dropped. Installed once per
// process; every whisper.cpp entry point of this module calls it first.
void quiet_whisper_log();

// Reading the fixed-size fields of a ggml model file without loading its weights; shared
// by the checks of both model kinds.
class GgmlFileReader {
 public:
  static std::expected<GgmlFileReader, std::string> open(const std::filesystem::path& path);

  std::expected<std::int32_t, std::string> read_i32(const char* what);
  std::expected<std::uint32_t, std::string> read_u32(const char* what);
  std::expected<std::string, std::string> read_string(std::size_t bytes, const char* what);
  // Moves past `bytes` bytes that must lie inside the file.
  std::expected<void, std::string> skip(std::uint64_t bytes, const char* what);
  std::uint64_t remaining() const { return size_ - pos_; }

  // Walks the tensor records from here to the end of the file: per record a dimension
  // count of 0 (a scalar) to 4, positive dimensions, a name of 1 to 512 bytes, a known
  // tensor type and all of its data inside the file. Gives the number of tensors (at
  // least one).
  std::expected<std::size_t, std::string> check_tensor_records();

 private:
  GgmlFileReader(std::ifstream in, std::uint64_t size) : in_(std::move(in)), size_(size) {}
  std::expected<void, std::string> read_bytes(void* out, std::size_t n, const char* what);

  std::ifstream in_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

}  // namespace orvane::transcribe
