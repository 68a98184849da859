/*
 * Finds the stretches of a track without speech and turns such stretches back into speech ranges.
 * vad_silence_gaps has check_vad_model_file judge the model, where a GgmlFileReader walks header
 * and tensors and a hash settles the identity; whisper.cpp then delivers segments, which
 * silence_gaps_from_segments inverts. speech_ranges_ms is a separate step that needs only the gaps
 * and the track length. The reader keeps one position for all its methods, so fields have to be
 * read in file order. Failures travel upwards as texts in std::expected, with a prefix naming the
 * stage.
 */
#include "transcribe/vad.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "util/cat.h"
#include "util/little_endian.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/unicode.h"

namespace orvane::transcribe {

namespace {

using util::cat;

constexpr std::string_view kNullPointer = "Whisper returned a null pointer.";

// Text at any level but error is dropped, continuation pieces included. An error that consists
// only of line ends strips to nothing and writes no log line.
void whisper_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!line.empty()) util::log_line(cat("[whisper] ", line));
}

// Deleters that hand the library's objects back to the library's own free functions. unique_ptr
// does not call them for a null pointer, so a failed load needs no extra care.
struct VadContextFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};
struct VadSegmentsFree {
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
};

// Both bounds are inclusive. A failed read keeps the reader's error; a value out of range gives a
// text such as "window size is 0, outside 1..16000".
std::expected<std::int32_t, std::string> read_in_range(GgmlFileReader& in, const char* what,
                                                       std::int32_t lo, std::int32_t hi) {
  auto v = in.read_i32(what);
  if (!v) return v;
  if (*v < lo || *v > hi) return std::unexpected(cat(what, " is ", *v, ", outside ", lo, "..", hi));
  return v;
}

// Opens the file anew, so it does not depend on how far a GgmlFileReader has read.
std::expected<void, std::string> matches_pinned_vad_model(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(cat("cannot read ", path.string(), ": ", ec.message()));
  // The size is compared before the buffer is allocated, so a file of the wrong size is never
  // loaded into memory just to be hashed.
  if (size != kVadModelBytes)
    return std::unexpected(cat("the file is ", size, " bytes, not the ", kVadModelBytes, " of the pinned model"));
  std::string bytes(size, '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in.read(bytes.data(), std::streamsize(size))) return std::unexpected(cat("read error in ", path.string()));
  const std::string got = util::sha256_hex(bytes);
  if (got != kVadModelSha256)
    return std::unexpected(cat("the file does not match the pinned checksum (sha256 ", got, ", expected ",
                               kVadModelSha256, ")"));
  return {};
}

}  // namespace

void quiet_whisper_log() {
  static std::once_flag once;
  // A thread that arrives while another is installing the callback waits for it, so on return the
  // callback is in place for every caller.
  std::call_once(once, [] { whisper_log_set(whisper_log, nullptr); });
}

std::uint64_t centiseconds_to_sample(float t_cs, std::uint64_t total) {
  const double v = std::round(double(t_cs) * 16000.0 / 100.0);
  // Written as a negated comparison because every comparison with NaN is false: `v <= 0.0` would
  // let NaN through to the integer cast.
  if (!(v > 0.0)) return 0;  // negative, zero or NaN
  // Must come before the cast, since converting a double beyond the range of uint64_t is
  // undefined. Infinity ends here too, as `total`.
  if (v >= double(total)) return total;
  return std::uint64_t(v);
}

// For total 48000 and the segments 100..150 and 140..200 cs, the bounds are 16000..24000 and
// 22400..32000. The first adds the gap (0, 16000) and moves the cursor to 24000; the second starts
// before that, adds nothing and moves it to 32000; the tail adds (32000, 48000).
std::vector<SilenceGap> silence_gaps_from_segments(std::span<const VadSegment> segments,
                                                   std::uint64_t total) {
  std::vector<SilenceGap> gaps;
  std::uint64_t cursor = 0;
  for (const VadSegment& s : segments) {
    const std::uint64_t start = centiseconds_to_sample(s.t0_cs, total);
    const std::uint64_t end = centiseconds_to_sample(s.t1_cs, total);
    // Strictly greater, so a segment that starts right at the cursor leaves no empty gap.
    if (start > cursor) gaps.emplace_back(cursor, start);
    // An inverted segment (end before start) must not pull the cursor back into the gap
    // just added.
    cursor = std::max({cursor, start, end});
  }
  if (cursor < total) gaps.emplace_back(cursor, total);
  return gaps;
}

std::expected<std::vector<SilenceGap>, std::string> vad_silence_gaps(
    std::span<const float> samples, const std::filesystem::path& model_path, int threads) {
  if (!util::is_valid_utf8(model_path.native()))
    return std::unexpected("VAD model path is not valid UTF-8");
  quiet_whisper_log();
  if (auto ok = check_vad_model_file(model_path); !ok)
    return std::unexpected("VAD init: " + ok.error());

  whisper_vad_context_params context_params = whisper_vad_default_context_params();
  // A count of zero or less becomes one thread.
  context_params.n_threads = std::max(threads, 1);
  context_params.use_gpu = false;
  context_params.gpu_device = 0;
  std::unique_ptr<whisper_vad_context, VadContextFree> vad;
  // The library is C++ behind a C interface, so an exception such as std::bad_alloc can come out
  // of it. Here and at the inference it becomes an ordinary error text.
  try {
    vad.reset(whisper_vad_init_from_file_with_params(model_path.c_str(), context_params));
  } catch (const std::exception& e) {
    return std::unexpected(cat("VAD init: ", e.what()));
  }
  if (!vad) return std::unexpected(cat("VAD init: ", kNullPointer));

  // The detector counts samples in an int.
  if (samples.size() > std::size_t(INT_MAX))
    return std::unexpected(cat("VAD inference: the track has ", samples.size(),
                               " samples, more than the detector takes (", INT_MAX, ")"));

  // Fields not set below stay zero. The others are written out, so the result does not hang on the
  // library's defaults.
  whisper_vad_params params{};
  params.threshold = 0.5f;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  // The largest finite float, so no segment gets long enough to be split.
  params.max_speech_duration_s = 3.4028235e38f;
  params.speech_pad_ms = 30;
  params.samples_overlap = 0.1f;
  // Declared after `vad`: locals are destroyed in reverse order, so an early return frees the
  // segments before the context.
  std::unique_ptr<whisper_vad_segments, VadSegmentsFree> found;
  try {
    found.reset(whisper_vad_segments_from_samples(vad.get(), params, samples.data(), int(samples.size())));
  } catch (const std::exception& e) {
    return std::unexpected(cat("VAD inference: ", e.what()));
  }
  if (!found) return std::unexpected(cat("VAD inference: ", kNullPointer));

  const int n = whisper_vad_segments_n_segments(found.get());
  std::vector<VadSegment> segments;
  // A negative count would turn into a huge size_t and make reserve throw. With the clamp the loop
  // does not run either, and the whole track becomes one gap.
  segments.reserve(std::size_t(std::max(n, 0)));
  for (int i = 0; i < n; ++i)
    segments.push_back({whisper_vad_segments_get_segment_t0(found.get(), i),
                        whisper_vad_segments_get_segment_t1(found.get(), i)});
  // The times are copied by now, so the library's memory can go before the gaps are built,
  // segments first.
  found.reset();
  vad.reset();
  return silence_gaps_from_segments(segments, samples.size());
}

// Mirrors silence_gaps_from_segments with a cursor that only moves forward. For total 48000 and
// the gaps (0, 16000) and (32000, 48000), the first gap only moves the cursor to 16000, the second
// gives the range (1000, 2000), and the cursor at 48000 leaves no tail.
std::vector<SpeechRange> speech_ranges_ms(std::uint64_t total, std::span<const SilenceGap> gaps) {
  // p × 1000 / 16000 rounded down is p / 16, without the overflow.
  const auto ms = [](std::uint64_t p) { return std::int64_t(p / 16); };
  std::vector<SpeechRange> ranges;
  std::uint64_t cursor = 0;
  for (const auto& [gap_start, gap_end] : gaps) {
    // Only the start needs the clamp: a gap end past the track pushes the cursor beyond `total`,
    // after which no further range can be added.
    const std::uint64_t start = std::min(gap_start, total);
    if (start > cursor) ranges.emplace_back(ms(cursor), ms(start));
    cursor = std::max(cursor, gap_end);
  }
  if (cursor < total) ranges.emplace_back(ms(cursor), ms(total));
  return ranges;
}

// ---- Model file checks -----------------------------------------------------------------

std::expected<GgmlFileReader, std::string> GgmlFileReader::open(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected(cat("cannot open ", path.string(), ": ", ec.message()));
  // status follows symbolic links, so a link to a regular file passes. Directories, pipes and
  // devices are turned away before the open, which for a pipe could block.
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(cat(path.string(), " is not a regular file"));
  // This size is the bound for all later reads and skips; the reader does not ask for it again.
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(cat("cannot open ", path.string(), ": ", ec.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is taken before the message is built, as the calls made there could overwrite it.
    const std::error_code open_error(errno, std::generic_category());
    return std::unexpected(cat("cannot open ", path.string(), ": ", open_error.message()));
  }
  return GgmlFileReader(std::move(in), size);
}

std::expected<void, std::string> GgmlFileReader::read_bytes(void* out, std::size_t n, const char* what) {
  // Comparing with what remains, instead of adding to pos_, cannot overflow. As pos_ moves only
  // after a successful read or skip, it never passes size_ and remaining() cannot wrap around.
  if (n > remaining())
    return std::unexpected(cat("file ends inside the ", what, " at byte ", pos_));
  if (!in_.read(static_cast<char*>(out), std::streamsize(n)))
    return std::unexpected(cat("read error in the ", what, " at byte ", pos_));
  pos_ += n;
  return {};
}

std::expected<std::int32_t, std::string> GgmlFileReader::read_i32(const char* what) {
  unsigned char b[4];
  if (auto ok = read_bytes(b, 4, what); !ok) return std::unexpected(ok.error());
  return std::int32_t(util::get_le32(b));
}

// Both conversions between signed and unsigned are modulo 2^32, so values from 0x80000000 up come
// through read_i32 unchanged.
std::expected<std::uint32_t, std::string> GgmlFileReader::read_u32(const char* what) {
  auto v = read_i32(what);
  if (!v) return std::unexpected(v.error());
  return std::uint32_t(*v);
}

std::expected<std::string, std::string> GgmlFileReader::read_string(std::size_t bytes, const char* what) {
  // Tested before the string is allocated, so a damaged length gives an error and not a huge
  // allocation.
  if (bytes > remaining())
    return std::unexpected(cat("file ends inside the ", what, " at byte ", pos_));
  std::string text(bytes, '\0');
  if (auto ok = read_bytes(text.data(), bytes, what); !ok) return std::unexpected(ok.error());
  return text;
}

std::expected<void, std::string> GgmlFileReader::skip(std::uint64_t bytes, const char* what) {
  // A file stream can seek past its end without an error, so this comparison is what notices a
  // file that was cut short.
  if (bytes > remaining())
    return std::unexpected(cat("file ends inside the ", what, " at byte ", pos_));
  if (!in_.seekg(std::streamoff(bytes), std::ios::cur))
    return std::unexpected(cat("seek error in the ", what, " at byte ", pos_));
  pos_ += bytes;
  return {};
}

std::expected<std::size_t, std::string> GgmlFileReader::check_tensor_records() {
  std::size_t count = 0;
  // Ends only when a record stops exactly at the end of the file. One to three stray bytes count
  // as a record and fail in its header.
  while (remaining() > 0) {
    auto n_dims = read_i32("tensor header");
    // Each read happens only if the one before it succeeded; otherwise the error is passed along
    // into `type`. The single test of `type` therefore covers all three values.
    auto length = n_dims ? read_i32("tensor header") : n_dims;
    auto type = length ? read_i32("tensor header") : length;
    if (!type) return std::unexpected(type.error());
    if (*n_dims < 0 || *n_dims > 4)
      return std::unexpected(cat("tensor ", count, " has ", *n_dims, " dimensions"));
    if (*length < 1 || *length > 512)
      return std::unexpected(cat("tensor ", count, " has a name of ", *length, " bytes"));
    // The range test has to precede the cast and the lookups by type. A type with block size 0 is
    // refused as well, since the block size is a divisor below.
    const bool known = *type >= 0 && *type < GGML_TYPE_COUNT &&
                       ggml_type_size(ggml_type(*type)) > 0 && ggml_blck_size(ggml_type(*type)) > 0;
    if (!known) return std::unexpected(cat("tensor ", count, " has the unknown type ", *type));

    // Starting at 1 gives a scalar, which has no dimensions, its one element.
    std::uint64_t elements = 1;
    for (int i = 0; i < *n_dims; ++i) {
      auto ne = read_i32("tensor header");
      if (!ne) return std::unexpected(ne.error());
      if (*ne < 1) return std::unexpected(cat("tensor ", count, " has the dimension ", *ne));
      // Neither factor exceeds INT_MAX, so the product fits in 64 bits as long as the limit is
      // tested after every step. 65536 × 65536 stops at the second dimension.
      elements *= std::uint64_t(*ne);
      // whisper.cpp counts elements in an int
      if (elements > std::uint64_t(INT_MAX))
        return std::unexpected(cat("tensor ", count, " is too large"));
    }
    const auto block = std::uint64_t(ggml_blck_size(ggml_type(*type)));
    if (elements % block != 0)
      return std::unexpected(cat("tensor ", count, " does not fill whole blocks of its type"));
    if (auto ok = skip(std::uint64_t(*length), "tensor name"); !ok) return std::unexpected(ok.error());
    // The division is exact after the test above. An F32 tensor of 3 × 4 has 12 blocks of 4 bytes,
    // so 48 bytes; Q4_0 packs 32 elements into 18 bytes, so 64 elements take 36. The data follows
    // the name without padding.
    const std::uint64_t data = elements / block * ggml_type_size(ggml_type(*type));
    if (auto ok = skip(data, "tensor data"); !ok) return std::unexpected(ok.error());
    ++count;
  }
  if (count == 0) return std::unexpected("the file holds no tensors");
  return count;
}

// The structure is walked before the hash is taken, so a truncated file is reported by the field
// in which it ends and not as a mere mismatch.
std::expected<void, std::string> check_vad_model_file(const std::filesystem::path& path) {
  auto in = GgmlFileReader::open(path);
  if (!in) return std::unexpected(in.error());
  auto magic = in->read_u32("magic");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != GGML_FILE_MAGIC) return std::unexpected("bad magic: not a ggml model file");

  auto name_length = read_in_range(*in, "model type length", 0, 256);
  if (!name_length) return std::unexpected(name_length.error());
  if (auto ok = in->skip(std::uint64_t(*name_length), "model type"); !ok) return ok;
  // The version numbers only have to be present; their values are not compared here.
  for (const char* what : {"major version", "minor version", "patch version"})
    if (auto v = in->read_i32(what); !v) return std::unexpected(v.error());
  const struct {
    const char* what;
    std::int32_t lo, hi;
  } header[] = {{"window size", 1, 16000}, {"context size", 0, 16000}, {"encoder layer count", 1, 16}};
  std::int32_t layers = 0;
  for (const auto& field : header) {
    auto v = read_in_range(*in, field.what, field.lo, field.hi);
    if (!v) return std::unexpected(v.error());
    // Each pass overwrites the value, so the encoder layer count has to stay the last entry of
    // `header`: it sets how many groups of three values the next loop reads.
    layers = *v;  // the last field
  }
  for (std::int32_t i = 0; i < layers; ++i)
    for (const char* what : {"encoder input channels", "encoder output channels", "encoder kernel size"})
      if (auto v = read_in_range(*in, what, 1, 4096); !v) return std::unexpected(v.error());
  for (const char* what : {"LSTM input size", "LSTM hidden size", "final convolution input", "final convolution output"})
    if (auto v = read_in_range(*in, what, 1, 4096); !v) return std::unexpected(v.error());
  if (auto tensors = in->check_tensor_records(); !tensors) return std::unexpected(tensors.error());
  return matches_pinned_vad_model(path);
}

}  // namespace orvane::transcribe
