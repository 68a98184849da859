/*
 * Turns samples of one track into timed text with whisper.cpp. A batch loads one model, and the
 * file's header, vocabulary and tensor records are checked before whisper.cpp opens it. Each work
 * item is then cut as a view out of the shared samples and run with a whisper state of its own, so
 * chunks share the weights but no decoding results. Failures, including exceptions thrown by
 * whisper.cpp, come back as text prefixed with the stage that failed.
 */
#include "transcribe/local_inference.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>
#include <type_traits>

#include "records/capture_event.h"
#include "transcribe/filters.h"
#include "transcribe/vad.h"
#include "util/cat.h"
#include "util/unicode.h"

namespace orvane::transcribe {

namespace {

using util::cat;

constexpr std::string_view kNullPointer = "Whisper returned a null pointer.";

// Frees the state only. The context belongs to WhisperModel and must outlive every state made from
// it.
struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// The weight types of published whisper models (f16, the 4/5/8-bit and k-quants).
// Others abort the process: ggml asserts on an unknown type, and the CPU backend on f32
// convolution weights.
bool known_weight_type(std::int32_t ftype) {
  // The file stores the quantization version in multiples of the factor 1000 on top of the type,
  // so 2007 leaves 7, which is Q8_0.
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
      return true;
    default:
      return false;
  }
}

// The number stays in the text even when a code has no explanation here: -6 gives "returned -6
// (encoder failed)", -1 just "returned -1".
std::string full_error(int code) {
  const char* what = "";
  switch (code) {
    case -2: what = " (log mel spectrogram failed)"; break;
    case -3: what = " (language detection failed)"; break;
    case -4: what = " (too many decoders)"; break;
    case -5: what = " (audio context too large)"; break;
    case -6: what = " (encoder failed)"; break;
    case -7:
    case -8: what = " (decoder failed)"; break;
    default: break;
  }
  return cat("whisper_full_with_state returned ", code, what);
}

}  // namespace

void WhisperContextFree::operator()(whisper_context* context) const { whisper_free(context); }

// Reads the file strictly front to back, so the steps follow the file's layout and cannot be
// reordered: magic, header, mel filters, vocabulary, tensor records.
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path) {
  auto in = GgmlFileReader::open(path);
  if (!in) return std::unexpected(in.error());
  auto magic = in->read_u32("magic");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != GGML_FILE_MAGIC) return std::unexpected("bad magic: not a ggml model file");

  // The enumerators stand in the order of the header fields on disk, and they index both the names
  // and the values. A field moved here would shift the meaning of all that follow it.
  enum { kVocab, kAudioCtx, kAudioState, kAudioHead, kAudioLayer, kTextCtx, kTextState, kTextHead,
         kTextLayer, kMels, kFtype, kCount };
  const char* names[kCount] = {"n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head",
                               "n_audio_layer", "n_text_ctx", "n_text_state", "n_text_head",
                               "n_text_layer", "n_mels", "ftype"};
  std::int32_t h[kCount];
  for (int i = 0; i < kCount; ++i) {
    auto v = in->read_i32(names[i]);
    if (!v) return std::unexpected(v.error());
    h[i] = *v;
  }
  const struct {
    int field;
    std::int32_t lo, hi;
  } ranges[] = {
      // The special token ids are fixed for these vocabulary sizes (English, multilingual, v3).
      {kVocab, 51864, 51866}, {kAudioCtx, 1, 1500}, {kAudioState, 1, 4096}, {kAudioHead, 1, 64},
      {kAudioLayer, 1, 64},   {kTextCtx, 32, 448},  {kTextState, 1, 4096},  {kTextHead, 1, 64},
      {kTextLayer, 1, 64},    {kMels, 80, 128},     {kFtype, 0, INT_MAX},
  };
  // Both bounds are inclusive. This must run before the divisibility test below, because the lower
  // bound of 1 on the head counts rules out a division by zero there.
  for (const auto& r : ranges)
    if (h[r.field] < r.lo || h[r.field] > r.hi)
      return std::unexpected(cat(names[r.field], " is ", h[r.field], ", outside ", r.lo, "..", r.hi));
  // The range above lets values such as 100 through; only its two ends are accepted.
  if (h[kMels] != 80 && h[kMels] != 128) return std::unexpected(cat("n_mels is ", h[kMels]));
  // The decoder attends to the encoder's output, so both must have the same width.
  if (h[kTextState] != h[kAudioState])
    return std::unexpected(cat("n_text_state ", h[kTextState], " differs from n_audio_state ", h[kAudioState]));
  // Each head takes an equal share of the width: 512 with 8 heads gives 64 each, while 6 heads
  // would leave a remainder of 2.
  if (h[kAudioState] % h[kAudioHead] != 0 || h[kTextState] % h[kTextHead] != 0)
    return std::unexpected("the head counts do not divide the state width");
  if (!known_weight_type(h[kFtype])) return std::unexpected(cat("unsupported weight type ", h[kFtype]));

  // Mel filters: whisper.cpp indexes them by its own 201 FFT bins.
  auto n_mel = in->read_i32("mel filter count");
  // A failed first read is copied into n_fft, so the single test below covers both reads and n_mel
  // is dereferenced only after it.
  auto n_fft = n_mel ? in->read_i32("mel filter width") : n_mel;
  if (!n_fft) return std::unexpected(n_fft.error());
  if (*n_mel != h[kMels] || *n_fft != 201)
    return std::unexpected(cat("mel filters of ", *n_mel, " x ", *n_fft, ", expected ", h[kMels], " x 201"));
  // Four bytes per float: 80 x 201 filters skip 64,320 bytes.
  if (auto ok = in->skip(std::uint64_t(*n_mel) * std::uint64_t(*n_fft) * 4, "mel filters"); !ok) return ok;

  auto n_tokens = in->read_i32("vocabulary size");
  if (!n_tokens) return std::unexpected(n_tokens.error());
  // Fewer tokens than n_vocab are accepted, since whisper.cpp names the remaining ids itself.
  if (*n_tokens < 0 || *n_tokens > h[kVocab])
    return std::unexpected(cat("the vocabulary holds ", *n_tokens, " tokens, more than n_vocab ", h[kVocab]));
  bool has_space = false;
  for (std::int32_t i = 0; i < *n_tokens; ++i) {
    auto length = in->read_u32("vocabulary");
    if (!length) return std::unexpected(length.error());
    // Bounding the length before the read keeps a damaged value from requesting a huge string.
    if (*length > 1024) return std::unexpected(cat("token ", i, " is ", *length, " bytes long"));
    auto token = in->read_string(*length, "vocabulary");
    if (!token) return std::unexpected(token.error());
    // The loop goes on after a match, because the tensor records start only after the last token.
    has_space = has_space || *token == " ";
  }
  if (!has_space) return std::unexpected("the vocabulary has no \" \" token");
  if (auto tensors = in->check_tensor_records(); !tensors) return std::unexpected(tensors.error());
  return {};
}

std::expected<WhisperModel, std::string> load_whisper_model(const std::filesystem::path& path) {
  if (!util::is_valid_utf8(path.native())) return std::unexpected("model path not UTF-8");
  quiet_whisper_log();
  // Has to come before the load below, which acts on these header values without such checks.
  if (auto ok = check_whisper_model_file(path); !ok) return std::unexpected("Whisper load: " + ok.error());
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  WhisperModel model;
  try {
    // Loads the weights alone; whisper_transcribe creates the state for each chunk.
    model.reset(whisper_init_from_file_with_params_no_state(path.c_str(), params));
  } catch (const std::exception& e) {
    return std::unexpected(cat("Whisper load: ", e.what()));
  }
  if (!model) return std::unexpected(cat("Whisper load: ", kNullPointer));
  return model;
}

std::expected<std::vector<records::CloudSegment>, std::string> whisper_transcribe(
    whisper_context& model, std::span<const float> slice, std::string_view language, int threads) {
  std::vector<records::CloudSegment> segments;
  if (slice.empty()) return segments;
  // whisper.cpp takes the sample count as an int, so the cast further down relies on this limit.
  if (slice.size() > std::size_t(INT_MAX))
    return std::unexpected(cat("Whisper inference: a chunk of ", slice.size(), " samples is too long"));

  // A new state for each call keeps text context and results of an earlier chunk out of this one,
  // and it is freed on every return path.
  std::unique_ptr<whisper_state, StateFree> state;
  try {
    state.reset(whisper_init_state(&model));
  } catch (const std::exception& e) {
    return std::unexpected(cat("Whisper state: ", e.what()));
  }
  if (!state) return std::unexpected(cat("Whisper state: ", kNullPointer));

  // The parameters keep only a pointer and need a terminated string, which a view does not
  // guarantee. This copy has to live until the inference call returns.
  const std::string language_text(language);
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.n_threads = std::max(threads, 1);
  params.beam_search.beam_size = 5;
  params.beam_search.patience = 1.0f;
  // A null language makes whisper.cpp detect it.
  params.language = language == "auto" ? nullptr : language_text.c_str();
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.temperature = 0.0f;
  params.temperature_inc = 0.0f;
  params.no_speech_thold = 0.6f;

  int rc = 0;
  try {
    rc = whisper_full_with_state(&model, state.get(), params, slice.data(), int(slice.size()));
  } catch (const std::exception& e) {
    return std::unexpected(cat("Whisper inference: ", e.what()));
  }
  if (rc != 0) return std::unexpected(cat("Whisper inference: ", full_error(rc)));

  // Times are centiseconds; none lies past the end of the slice's audio.
  const std::int64_t limit_ms = std::int64_t(slice.size() / 160) * 10;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    const char* raw = whisper_full_get_segment_text_from_state(state.get(), i);
    if (raw == nullptr) continue;
    // Tokens are pieces of bytes, so a segment may begin or end inside a character; the text is
    // repaired before it is trimmed.
    const std::string valid = util::to_valid_utf8(raw);
    const std::string_view text = util::trim_white_space(valid).value_or(std::string_view{});
    if (text.empty()) continue;
    const std::int64_t t0 = whisper_full_get_segment_t0_from_state(state.get(), i);
    const std::int64_t t1 = whisper_full_get_segment_t1_from_state(state.get(), i);
    // A slice of 40,000 samples has a limit of 2,500 ms, so a segment from 180 to 300 centiseconds
    // becomes 1,800 to 2,500 ms.
    const std::int64_t start_ms = std::clamp<std::int64_t>(t0 * 10, 0, limit_ms);
    // Clamping from start_ms upwards keeps the end from falling before the start, even if
    // whisper.cpp reports them reversed.
    const std::int64_t end_ms = std::clamp<std::int64_t>(t1 * 10, start_ms, limit_ms);
    segments.push_back(records::CloudSegment{.text = std::string(text),
                                             .start_ms = start_ms,
                                             .end_ms = end_ms,
                                             .no_speech_prob = 0.0,
                                             .avg_logprob = 0.0,
                                             .compression_ratio = 1.0});
  }
  return segments;
}

std::expected<std::vector<LocalChunkResult>, std::string> transcribe_chunks_locally(const LocalBatch& batch) {
  auto model = load_whisper_model(batch.model_path);
  if (!model) return std::unexpected(model.error());
  // A batch without samples counts as a track of length 0, where only items 0..0 pass the check
  // below.
  const std::size_t total = batch.samples ? batch.samples->size() : 0;
  const auto counter = batch.local_counter ? batch.local_counter
                                           : std::make_shared<std::atomic<std::uint32_t>>(0);
  std::vector<LocalChunkResult> results;
  results.reserve(batch.work.size());
  for (const LocalWorkItem& item : batch.work) {
    // Both comparisons are needed: the first keeps the unsigned length from wrapping, the second
    // keeps the view inside the track. Equal bounds are allowed and give an empty chunk.
    if (item.start_sample > item.end_sample || item.end_sample > total)
      return std::unexpected(cat("chunk ", item.chunk_index, ": samples ", item.start_sample, "..", item.end_sample, " lie outside the track of ", total, " samples"));
    // The branch for an empty track avoids dereferencing a null samples pointer.
    const std::span<const float> slice =
        total == 0 ? std::span<const float>{}
                   : std::span<const float>(*batch.samples)
                         .subspan(std::size_t(item.start_sample), std::size_t(item.end_sample - item.start_sample));
    auto segments = whisper_transcribe(**model, slice, batch.language, batch.threads);
    if (!segments) return std::unexpected(segments.error());
    results.push_back({item.chunk_index, std::move(*segments)});
    if (batch.report_progress) {
      // fetch_add returns the old value, hence the + 1. Two batches sharing a counter at 4 report
      // 5 and 6, never the same number twice.
      const std::uint32_t done = counter->fetch_add(1) + 1;
      send_capture_event(batch.channel, records::CaptureEvent::TranscriptLocalProgress{
                                            .meeting_id = batch.meeting_id, .done = done, .total = batch.local_total});
    }
  }
  return results;
}

}  // namespace orvane::transcribe
