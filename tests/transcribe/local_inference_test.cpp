// Local inference through the real whisper.cpp code on a tiny model with random weights:
// model loading and its refusal of damaged files, the segments of one chunk (text, times
// relative to the chunk and clamped to it, fixed quality values), and the batch with its
// progress events. The text itself is noise and never checked. Also the thread counts.

#include "transcribe/local_inference.h"

#include <sched.h>
#include <whisper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/wav.h"
#include "records/capture_event.h"
#include "support/fixture_files.h"
#include "support/test_dir.h"
#include "support/tiny_whisper_model.h"
#include "transcribe/threads.h"
#include "util/unicode.h"

namespace orvane::transcribe {
namespace {

// ---- Thread counts ---------------------------------------------------------------------

TEST(ThreadsPerTrack, TwoTracksNeverOversubscribeTheCores) {
  // The expected counts equal cores / 4 held within 1 to 2: 7 / 4 gives 1, 8 / 4 gives 2, 128 / 4
  // is cut to 2, and an unknown count of 0 still gives one thread.
  const struct {
    unsigned cores;
    int threads;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {16, 2}, {128, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(threads_per_track(c.cores), c.threads);
    // Both tracks together: all of a two-core machine, at most half of a larger one.
    if (c.cores >= 2) {
      // A single core is left out because each track still needs one thread, and 2 * 1 exceeds 1.
      EXPECT_LE(2 * threads_per_track(c.cores), int(c.cores));
    }
    // The half bound starts at four cores: three would give 2 * 1 against 3 / 2 = 1. At eight it
    // is met exactly, 2 * 2 against 4.
    if (c.cores >= 4) {
      EXPECT_LE(2 * threads_per_track(c.cores), int(c.cores / 2));
    }
  }
}

TEST(ThreadsPerTrack, FollowsTheAffinityMask) {
  EXPECT_GE(available_cores(), 1u);
  // hardware_concurrency may return 0 when the count is unknown, so the bound is raised to 1 to
  // agree with the check above.
  EXPECT_LE(available_cores(), std::max(std::thread::hardware_concurrency(), 1u));
  // A thread pinned to one CPU (as under taskset or a one-CPU container) gets one thread.
  unsigned pinned_cores = 0;
  int pinned_threads = 0;
  // The pinning runs in a thread of its own because sched_setaffinity with pid 0 changes just the
  // calling thread; the mask ends with it and later tests keep their cores. A failed ASSERT leaves
  // the lambda alone, so the zeros set above then fail the checks after the join.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // The CPU is taken from the current mask rather than assumed to be 0, since a restricted
    // process may not be allowed CPU 0 and the call below would then fail. The search ends because
    // a running thread has at least one CPU in its mask.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    pinned_cores = available_cores();
    pinned_threads = threads_per_track();
  }).join();
  // The join orders the thread's writes before these reads, so plain variables are enough.
  EXPECT_EQ(pinned_cores, 1u);
  EXPECT_EQ(pinned_threads, 1);
}

// ---- The tiny model --------------------------------------------------------------------

std::vector<float> jfk_samples() {
  auto audio = capture::read_wav(test::FixtureFile{"jfk.wav"});
  // ASSERT macros need a void function, so a failed read is recorded here and the caller goes on
  // with an empty vector.
  EXPECT_TRUE(audio) << audio.error();
  return audio ? capture::to_mono(*audio) : std::vector<float>{};
}

// Keeps the sent messages in order of arrival. The lock lets a batch send from another thread
// while the test reads.
class RecordingChannel : public ipc::Channel {
 public:
  void send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(json_text));
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

class LocalInference : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::write_tiny_whisper_model(model_path_)); }

  // A failed load is recorded and yields an empty WhisperModel, so callers must check the model
  // before they dereference it.
  WhisperModel load() {
    auto model = load_whisper_model(model_path_);
    EXPECT_TRUE(model) << model.error();
    return model ? std::move(*model) : WhisperModel{};
  }

  // The segments whisper.cpp itself reports for `slice`, with the parameters of
  // whisper_transcribe: (t0, t1) in centiseconds.
  std::vector<std::pair<std::int64_t, std::int64_t>> raw_times(whisper_context& model, std::span<const float> slice) {
    // The run gets its own state, so its segments are read from there and not from the context.
    // The state is a raw pointer and must live until the times are copied out.
    whisper_state* state = whisper_init_state(&model);
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.n_threads = 1;
    p.beam_search.beam_size = 5;
    p.beam_search.patience = 1.0f;
    p.language = "en";
    p.print_progress = p.print_realtime = p.print_special = p.print_timestamps = false;
    p.temperature = 0.0f;
    // With a zero increment whisper.cpp has no higher temperature to fall back to, so the slice is
    // decoded at temperature 0 alone.
    p.temperature_inc = 0.0f;
    p.no_speech_thold = 0.6f;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // A failed run leaves the list empty, which the caller's check for an empty result reports.
    if (whisper_full_with_state(&model, state, p, slice.data(), int(slice.size())) == 0)
      for (int i = 0; i < whisper_full_n_segments_from_state(state); ++i)
        out.emplace_back(whisper_full_get_segment_t0_from_state(state, i),
                         whisper_full_get_segment_t1_from_state(state, i));
    whisper_free_state(state);
    return out;
  }

  // Declared before model_path_, whose initializer uses it; swapping the two would read an
  // unconstructed directory.
  test::TestDir dir_;
  std::filesystem::path model_path_ = dir_ / "tiny.bin";
};

// Holds for a segment of any chunk, given the chunk's length in milliseconds. It checks form and
// bounds and not the words, because random weights produce noise.
void expect_local_segment(const records::CloudSegment& s, std::int64_t chunk_ms) {
  EXPECT_FALSE(s.text.empty());
  EXPECT_TRUE(util::is_valid_utf8(s.text));
  // Trimming must change nothing, so the text has to arrive already trimmed.
  EXPECT_EQ(util::trim_white_space(s.text).value_or(""), s.text);
  EXPECT_GE(s.start_ms, 0);
  // Equal times are allowed: clamping to the chunk can leave a segment with no length.
  EXPECT_LE(s.start_ms, s.end_ms);
  EXPECT_LE(s.end_ms, chunk_ms);
  // whisper.cpp counts in centiseconds, so times in milliseconds are multiples of 10.
  EXPECT_EQ(s.start_ms % 10, 0);
  EXPECT_EQ(s.end_ms % 10, 0);
  EXPECT_EQ(s.no_speech_prob, 0.0);
  EXPECT_EQ(s.avg_logprob, 0.0);
  EXPECT_EQ(s.compression_ratio, 1.0);
}

TEST_F(LocalInference, SegmentsAreTimedWithinTheChunk) {
  WhisperModel model = load();
  ASSERT_TRUE(model);
  const auto speech = jfk_samples();
  // The span's first() has undefined behaviour past the end, so the recording must be known to be
  // longer than the slice.
  ASSERT_GT(speech.size(), 16'000u * 5);
  // The 77 extra samples keep the length off a 10 ms boundary, which makes the rounding visible.
  const std::span<const float> slice = std::span(speech).first(std::size_t(2.5 * 16'000) + 77);
  // At 16 kHz, 160 samples last 10 ms. The slice has 40,077 samples, and 40,077 / 160 gives 250
  // whole steps, so the chunk ends at 2500 ms and the remainder is dropped.
  const std::int64_t slice_ms = std::int64_t(slice.size() / 160) * 10;

  // whisper.cpp's own end times run to the end of its 30-second window...
  const auto raw = raw_times(*model, slice);
  ASSERT_FALSE(raw.empty());
  std::int64_t raw_end = 0;
  for (const auto& [t0, t1] : raw) raw_end = std::max(raw_end, t1 * 10);
  // This is the premise of the test: if the raw times already ended within the slice, the clamping
  // would go unproved.
  ASSERT_GT(raw_end, slice_ms);

  // ...ours stop at the end of the audio.
  const auto segments = whisper_transcribe(*model, slice, "en", 1);
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_FALSE(segments->empty());
  for (const auto& s : *segments) expect_local_segment(s, slice_ms);
  EXPECT_EQ(segments->back().end_ms, slice_ms);
}

TEST_F(LocalInference, LanguageTextsAndEmptySlices) {
  WhisperModel model = load();
  ASSERT_TRUE(model);
  const auto speech = jfk_samples();
  const std::span<const float> slice = std::span(speech).first(16'000);
  for (const char* language : {"auto", "Auto", ""}) {
    SCOPED_TRACE(language);
    const auto segments = whisper_transcribe(*model, slice, language, 1);
    ASSERT_TRUE(segments) << segments.error();
    // 16,000 samples are one second. The loop accepts a result without segments, since noise need
    // not yield text.
    for (const auto& s : *segments) expect_local_segment(s, 1'000);
  }
  // An empty slice is a success with no segments, not an error.
  const auto none = whisper_transcribe(*model, {}, "en", 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// Each of these files would make whisper.cpp corrupt memory, divide by zero, abort on an
// assertion or throw inside a worker thread (which ends the process): all are refused.
TEST_F(LocalInference, DamagedModelsAreErrorsNotCrashes) {
  const test::TinyWhisperModel good = test::make_tiny_whisper_model();
  // Overwrites four bytes in a copy of the good file, so each case differs from a loadable model
  // in one field.
  auto patched = [&](std::size_t at, std::int32_t v) {
    std::string bytes = good.bytes;
    std::memcpy(bytes.data() + at, &v, 4);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  // Each case pairs a file with a fragment of its expected message, so a refusal for a different
  // reason fails too. The last two patch the first tensor's header: its number of dimensions comes
  // first and its type 8 bytes later.
  const Case cases[] = {
      {"empty", "", "file ends"},
      {"text", "this is not a model\n", "bad magic"},
      {"garbage", std::string(4096, '\x5a'), "bad magic"},
      {"truncated in the vocabulary", good.bytes.substr(0, good.tensors_offset / 2), "file ends"},
      {"truncated in the weights", good.bytes.substr(0, good.bytes.size() - 1000), "file ends inside the tensor data"},
      {"no tensors", good.bytes.substr(0, good.tensors_offset), "no tensors"},
      {"zero attention heads", patched(test::kWhisperAudioHeadOffset, 0), "n_audio_head is 0"},
      {"a vocabulary too small for the special tokens", patched(test::kWhisperNVocabOffset, 1000), "n_vocab is 1000"},
      {"an unknown weight type", patched(test::kWhisperFtypeOffset, 4), "unsupported weight type 4"},
      {"f32 weights", test::make_tiny_whisper_model({.ftype = 0}).bytes, "unsupported weight type 0"},
      {"no \" \" token", test::make_tiny_whisper_model({.space_token = false}).bytes, "no \" \" token"},
      {"nine dimensions", patched(good.tensors_offset, 9), "9 dimensions"},
      {"an unknown tensor type", patched(good.tensors_offset + 8, 77), "unknown type 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "broken.bin";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load. Truncating removes what a longer earlier case left behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    const auto model = load_whisper_model(path);
    ASSERT_FALSE(model);
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(model.error().rfind("Whisper load: ", 0), 0u) << model.error();
    EXPECT_NE(model.error().find(c.says), std::string::npos) << model.error();
  }

  // A file that passes the checks but that whisper.cpp still refuses (a tensor it does
  // not know) gives the library's own answer.
  std::string renamed = good.bytes;
  const std::size_t name_at = renamed.find("encoder.conv1.bias");
  ASSERT_NE(name_at, std::string::npos);
  // One letter is replaced by another, so the name's length and the offsets after it stay valid
  // and just the lookup of the tensor fails.
  renamed[name_at] = 'X';
  std::ofstream(dir_ / "renamed.bin", std::ios::binary | std::ios::trunc) << renamed;
  const auto refused = load_whisper_model(dir_ / "renamed.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Whisper load: Whisper returned a null pointer.");

  EXPECT_EQ(load_whisper_model(dir_ / "missing.bin").error(),
            "Whisper load: cannot open " + (dir_ / "missing.bin").string() + ": No such file or directory");
  EXPECT_EQ(load_whisper_model(dir_.path()).error().rfind("Whisper load: ", 0), 0u);
  // The byte c3 opens a two-byte UTF-8 sequence and 28 cannot continue it. This message has no
  // "Whisper load: " prefix.
  EXPECT_EQ(load_whisper_model(std::string("/tmp/\xc3\x28.bin")).error(), "model path not UTF-8");
}

class LocalBatchTest : public LocalInference {
 protected:
  // Batches from one test share counter_ and channel_, so a test that wants to count events afresh
  // must put in its own.
  LocalBatch batch(bool report) {
    LocalBatch b;
    b.model_path = model_path_;
    b.language = "en";
    b.meeting_id = "m-1";
    b.samples = samples_;
    b.local_counter = counter_;
    b.channel = channel_;
    b.report_progress = report;
    b.threads = 1;
    // Chunks 4, 7 and 9 of some plan: 2 s, nothing, 1.5 s.
    b.work = {{4, 16'000, 48'000}, {7, 50'000, 50'000}, {9, 80'000, 104'000}};
    b.local_total = 3;
    return b;
  }

  std::shared_ptr<const std::vector<float>> samples_ = std::make_shared<const std::vector<float>>(jfk_samples());
  std::shared_ptr<std::atomic<std::uint32_t>> counter_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

TEST_F(LocalBatchTest, TranscribesEachChunkInOrderAndReportsProgress) {
  const auto results = transcribe_chunks_locally(batch(true));
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 3u);
  // Results carry the index from the plan, not their position in the batch.
  EXPECT_EQ((*results)[0].chunk_index, 4u);
  EXPECT_EQ((*results)[1].chunk_index, 7u);
  EXPECT_EQ((*results)[2].chunk_index, 9u);
  EXPECT_FALSE((*results)[0].segments.empty());
  // The empty chunk still gets a result, and it counts as one of the three progress steps below.
  EXPECT_TRUE((*results)[1].segments.empty());
  for (const auto& s : (*results)[0].segments) expect_local_segment(s, 2'000);
  // Chunk 9 starts 80,000 / 16,000 = 5 s into the track, yet its times must stay within 1500 ms
  // because they are relative to the chunk.
  for (const auto& s : (*results)[2].segments) expect_local_segment(s, 1'500);

  std::vector<std::string> expected;
  for (std::uint32_t done = 1; done <= 3; ++done)
    expected.push_back(records::write_capture_event(
        records::CaptureEvent::TranscriptLocalProgress{.meeting_id = "m-1", .done = done, .total = 3}));
  EXPECT_EQ(channel_->messages(), expected);
  EXPECT_EQ(counter_->load(), 3u);

  // The system-audio track: same results, no event, the counter untouched.
  auto quiet = std::make_shared<RecordingChannel>();
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  LocalBatch silent = batch(false);
  silent.channel = quiet;
  silent.local_counter = counter;
  silent.work.resize(2);
  const auto again = transcribe_chunks_locally(silent);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 2u);
  // Checked before the loop, which indexes both lists by the same position.
  ASSERT_EQ((*again)[0].segments.size(), (*results)[0].segments.size());
  for (std::size_t j = 0; j < (*again)[0].segments.size(); ++j) {
    EXPECT_EQ((*again)[0].segments[j].text, (*results)[0].segments[j].text);
    EXPECT_EQ((*again)[0].segments[j].end_ms, (*results)[0].segments[j].end_ms);
  }
  EXPECT_TRUE(quiet->messages().empty());
  EXPECT_EQ(counter->load(), 0u);

  // Without a channel or a shared counter the batch still runs (events are dropped).
  LocalBatch no_channel = batch(true);
  no_channel.channel = nullptr;
  no_channel.local_counter = nullptr;
  // The empty chunk is enough here, as it still passes through the progress step.
  no_channel.work = {{7, 50'000, 50'000}};
  const auto alone = transcribe_chunks_locally(no_channel);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(alone->size(), 1u);
}

TEST_F(LocalBatchTest, AFailureReturnsOnlyTheError) {
  LocalBatch b = batch(true);
  // The end is exclusive, so one more than the track's size is the smallest end that lies outside.
  b.work[1] = {7, 100'000, samples_->size() + 1};  // reaches past the track
  const auto failed = transcribe_chunks_locally(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "chunk 7: samples 100000.." + std::to_string(samples_->size() + 1) +
                                " lie outside the track of " + std::to_string(samples_->size()) + " samples");
  // Ranges are checked as each chunk is reached: chunk 4 is complete before chunk 7 stops the
  // batch, yet its segments are not returned.
  EXPECT_EQ(channel_->messages().size(), 1u);  // the first chunk was done and reported

  LocalBatch inverted = batch(false);
  // A range that ends before it starts is an error, unlike the empty range of chunk 7 in batch().
  inverted.work = {{2, 20'000, 10'000}};
  EXPECT_FALSE(transcribe_chunks_locally(inverted));

  LocalBatch no_samples = batch(false);
  no_samples.samples = nullptr;
  EXPECT_FALSE(transcribe_chunks_locally(no_samples));

  // A model that cannot be loaded ends the batch before anything is transcribed or sent.
  auto channel = std::make_shared<RecordingChannel>();
  LocalBatch missing = batch(true);
  missing.model_path = dir_ / "missing.bin";
  missing.channel = channel;
  const auto not_loaded = transcribe_chunks_locally(missing);
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error().rfind("Whisper load: ", 0), 0u);
  EXPECT_TRUE(channel->messages().empty());
}

}  // namespace
}  // namespace orvane::transcribe
