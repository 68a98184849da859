// Speech detection: the segment-to-gap conversion and speech ranges as pure functions,
// the real Silero model on real and synthetic speech, the chunk plan on that speech,
// damaged model files, and the orvane_vad_dump program.

#include "transcribe/vad.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "capture/wav.h"
#include "support/fixture_files.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"
#include "transcribe/archive.h"
#include "transcribe/chunk_plan.h"

// posix_spawn takes the child's environment as an argument; passing this one gives orvane_vad_dump
// the same environment as the test.
extern char** environ;

namespace orvane::transcribe {
namespace {

const orvane::test::FixtureFile kModel{"ggml-silero-v5.1.2.bin"};
const orvane::test::FixtureFile kJfk{"jfk.wav"};
// NaN compares false with everything, so a clamp written with plain comparisons can let it
// through; the table below has a row for it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Used only in failure messages, so that a failed comparison shows the gaps' sample positions.
std::string describe(const std::vector<SilenceGap>& gaps) {
  std::string out;
  for (const auto& [a, b] : gaps) out += "(" + std::to_string(a) + "," + std::to_string(b) + ") ";
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so callers that need content
// check the size themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates, so a test can write one path again and again without bytes of a longer earlier file
// staying behind. The temporary stream is closed at the end of the statement, so the bytes are in
// the file when this returns.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed read the
// caller gets an empty vector and has to stop on it.
std::vector<float> jfk_samples() {
  auto audio = capture::read_wav(kJfk);
  EXPECT_TRUE(audio) << audio.error();
  return audio ? capture::to_mono(*audio) : std::vector<float>{};
}

// ---- Pure conversions ------------------------------------------------------------------

TEST(SilenceGaps, FromDetectorSegments) {
  struct Case {
    const char* name;
    std::vector<VadSegment> segments;
    std::uint64_t total;
    std::vector<SilenceGap> gaps;
  };
  // Segment times are centiseconds and gaps are samples; at 16 kHz one centisecond is 160 samples.
  // Speech from 10 to 50 thus covers samples 1,600 to 8,000 and leaves [0, 1,600) and [8,000,
  // 16,000). In the rounding row 0.004 is 0.64 samples and becomes 1, while 99.996 is 15,999.36
  // and becomes 15,999. The inverted row shows that gaps may touch: the first ends at 8,000 and
  // the next starts there, and they are not merged.
  const Case cases[] = {
      {"no speech", {}, 16'000, {{0, 16'000}}},
      {"empty track", {}, 0, {}},
      {"speech throughout", {{0.0f, 100.0f}}, 16'000, {}},
      {"one segment inside", {{10.0f, 50.0f}}, 16'000, {{0, 1'600}, {8'000, 16'000}}},
      {"end beyond the track is clamped", {{10.0f, 200.0f}}, 16'000, {{0, 1'600}}},
      {"start beyond the track", {{150.0f, 200.0f}}, 16'000, {{0, 16'000}}},
      {"overlapping segments", {{10.0f, 50.0f}, {40.0f, 60.0f}}, 16'000, {{0, 1'600}, {9'600, 16'000}}},
      {"out of order: the cursor never goes back", {{50.0f, 60.0f}, {10.0f, 20.0f}}, 16'000, {{0, 8'000}, {9'600, 16'000}}},
      {"negative and undefined times count as 0", {{-5.0f, 10.0f}, {kNaN, kNaN}}, 16'000, {{1'600, 16'000}}},
      {"rounding to the nearest sample", {{0.004f, 99.996f}}, 16'000, {{0, 1}, {15'999, 16'000}}},
      {"an inverted segment counts as empty at its start", {{50.0f, 40.0f}}, 16'000, {{0, 8'000}, {8'000, 16'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gaps = silence_gaps_from_segments(c.segments, c.total);
    EXPECT_EQ(gaps, c.gaps) << describe(gaps);
    // Holds for every row whatever its expected list says: no gap is empty, and none reaches past
    // the track.
    for (const auto& [a, b] : gaps) {
      EXPECT_LT(a, b);
      EXPECT_LE(b, c.total);
    }
  }
}

TEST(SilenceGaps, CentisecondsToSamples) {
  // The second argument is the track length in samples, which is also the highest result allowed.
  // Negative times give 0.
  EXPECT_EQ(centiseconds_to_sample(1.0f, 1'000'000), 160u);
  EXPECT_EQ(centiseconds_to_sample(0.003f, 1'000'000), 0u);  // 0.48 samples
  EXPECT_EQ(centiseconds_to_sample(0.004f, 1'000'000), 1u);  // 0.64 samples
  EXPECT_EQ(centiseconds_to_sample(-1.0f, 1'000'000), 0u);
  // Infinity and a value near the float maximum must end at the limit. Converting a float that
  // does not fit the integer type is undefined behaviour, so the limit has to apply before the
  // conversion.
  EXPECT_EQ(centiseconds_to_sample(std::numeric_limits<float>::infinity(), 1'000'000), 1'000'000u);
  EXPECT_EQ(centiseconds_to_sample(3.4e38f, 1'000'000), 1'000'000u);
  // An hour of audio: float centiseconds still land within a sample or two.
  EXPECT_NEAR(double(centiseconds_to_sample(360'000.0f, 1ull << 40)), 57'600'000.0, 2.0);
}

TEST(SpeechRanges, AreTheComplementOfTheGapsInMilliseconds) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::vector<SilenceGap> gaps;
    std::vector<SpeechRange> ranges;
  };
  // At 16 kHz a millisecond is 16 samples, and both bounds of a range are divided with the
  // remainder dropped. With a gap of {17, 33} in 16,015 samples, speech [0, 17) becomes {0, 1} and
  // [33, 16,015) becomes {2, 1,000}.
  const Case cases[] = {
      {"no gaps: all speech", 16'000, {}, {{0, 1'000}}},
      {"empty track", 0, {}, {}},
      {"all silence", 16'000, {{0, 16'000}}, {}},
      {"a pause in the middle", 16'000, {{4'000, 8'000}}, {{0, 250}, {500, 1'000}}},
      {"silence at both ends", 16'000, {{0, 1'600}, {8'000, 16'000}}, {{100, 500}}},
      {"bounds are rounded down", 16'015, {{17, 33}}, {{0, 1}, {2, 1'000}}},
      {"speech to the end", 32'008, {{0, 16'000}}, {{1'000, 2'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech_ranges_ms(c.total, c.gaps), c.ranges);
  }
}

// ---- The real detector -----------------------------------------------------------------

class VadSilenceGaps : public testing::Test {
 protected:
  test::TestDir dir_;
};

TEST_F(VadSilenceGaps, FindsThePausesOfRealSpeech) {
  const auto samples = jfk_samples();
  // More than ten seconds must have loaded; an empty or shortened sample would make the checks
  // below meaningless.
  ASSERT_GT(samples.size(), 16'000u * 10);
  const auto gaps = vad_silence_gaps(samples, kModel, 1);
  ASSERT_TRUE(gaps) << gaps.error();
  ASSERT_GE(gaps->size(), 2u) << describe(*gaps);
  // Carrying the previous end along proves that the gaps are sorted and do not overlap. Equality
  // is allowed, since two gaps may touch.
  std::uint64_t previous_end = 0, silence = 0;
  for (const auto& [a, b] : *gaps) {
    EXPECT_LT(a, b);
    EXPECT_GE(a, previous_end);
    EXPECT_LE(b, samples.size());
    previous_end = b;
    silence += b - a;
  }
  // One sentence with pauses: mostly speech.
  EXPECT_LT(silence, samples.size() / 2);
  const auto ranges = speech_ranges_ms(samples.size(), *gaps);
  ASSERT_FALSE(ranges.empty());
  // Dividing by 16 turns the track length into milliseconds, rounded down as the ranges are, so
  // the last range may end exactly there.
  EXPECT_LE(ranges.back().second, std::int64_t(samples.size() / 16));

  // The thread count changes the speed, not the result.
  const auto again = vad_silence_gaps(samples, kModel, 2);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *gaps);
}

TEST_F(VadSilenceGaps, SilenceIsOneGapAndNoRange) {
  const std::vector<float> silence(5 * 16'000, 0.0f);
  const auto gaps = vad_silence_gaps(silence, kModel, 1);
  ASSERT_TRUE(gaps) << gaps.error();
  // One gap over the whole track, not a list of adjoining ones: 5 s give {0, 80,000}.
  EXPECT_EQ(*gaps, (std::vector<SilenceGap>{{0, silence.size()}}));
  EXPECT_TRUE(speech_ranges_ms(silence.size(), *gaps).empty());

  // An empty track is a success without gaps, so callers need no special case for it.
  const auto empty = vad_silence_gaps(std::vector<float>{}, kModel, 1);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// The detector rounds its last segment up to a whole window; a track that is speech to its
// last sample, with a length that is no multiple of that window, must still end at total.
TEST_F(VadSilenceGaps, SpeechToTheEndIsClampedToTheTrack) {
  auto samples = jfk_samples();
  ASSERT_FALSE(samples.empty());
  // Cut in the middle of the first word, off the 512-sample grid.
  const auto gaps = vad_silence_gaps(samples, kModel, 1);
  ASSERT_TRUE(gaps);
  const auto ranges = speech_ranges_ms(samples.size(), *gaps);
  ASSERT_FALSE(ranges.empty());
  // Goes 400 ms past the start of the first speech, in samples, plus 7. The sum is odd, so it can
  // never be a multiple of 512. If speech starts at 300 ms, the cut is 700 * 16 + 7 = 11,207,
  // while the window holding that sample ends at 11,264, beyond the track.
  const std::size_t cut = std::size_t(ranges.front().first + 400) * 16 + 7;
  samples.resize(cut);
  const auto cut_gaps = vad_silence_gaps(samples, kModel, 1);
  ASSERT_TRUE(cut_gaps) << cut_gaps.error();
  for (const auto& [a, b] : *cut_gaps) EXPECT_LE(b, cut);
  const auto cut_ranges = speech_ranges_ms(cut, *cut_gaps);
  ASSERT_FALSE(cut_ranges.empty()) << describe(*cut_gaps);
  // Equality shows that the speech runs up to the cut with no gap behind it. The 7 extra samples
  // vanish in the division: 11,207 / 16 gives 700.
  EXPECT_EQ(cut_ranges.back().second, std::int64_t(cut / 16));
}

// espeak-ng speech with two-second silences put in between: the detector finds every
// inserted silence, and a plan over several minutes cuts only inside them.
TEST_F(VadSilenceGaps, PlanCutsFallInTheInsertedSilences) {
  const std::vector<std::string> sentences = {
      "the quick brown fox jumps over the lazy dog near the river bank",
      "seven green bottles stand on the wall waiting for the wind to blow",
      "a long meeting about the budget went on until the late afternoon hours",
  };
  std::vector<std::vector<float>> clips;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto wav = dir_ / ("s" + std::to_string(i) + ".wav");
    auto spoken = test::speak_to_wav(sentences[i], wav, 0);
    ASSERT_TRUE(spoken) << spoken.error();
    auto clip = test::read_mono(wav, kTrackRate);
    ASSERT_TRUE(clip) << clip.error();
    // Each clip must exceed two seconds, so that speech which came out empty or broken fails here
    // and not later as a puzzling chunk plan.
    ASSERT_GT(clip->size(), kTrackRate * 2u);
    clips.push_back(std::move(*clip));
  }
  constexpr std::uint64_t kSilence = 2 * kTrackRate;
  std::vector<float> track;
  std::vector<SilenceGap> inserted;
  // Takes the clips in turn until the track is at least 200 s long. The length is tested only
  // before a clip is added, so the track ends with a whole clip and its silence.
  for (int i = 0; track.size() < 200 * kTrackRate; ++i) {
    const auto& clip = clips[std::size_t(i) % clips.size()];
    track.insert(track.end(), clip.begin(), clip.end());
    // Has to come before the resize: the track's current size is where the silence starts.
    inserted.emplace_back(track.size(), track.size() + kSilence);
    track.resize(track.size() + kSilence, 0.0f);
  }

  const auto gaps = vad_silence_gaps(track, kModel, 2);
  ASSERT_TRUE(gaps) << gaps.error();
  // Each inserted silence lies in one detected gap, apart from the detector's padding.
  for (const auto& [a, b] : inserted) {
    SCOPED_TRACE("inserted silence at " + std::to_string(a));
    bool found = false;
    // 1,600 samples are 100 ms. A detected gap may start that much after the inserted silence
    // starts and end that much before it ends. Both tolerances are added, not subtracted, because
    // unsigned positions near 0 would wrap around.
    for (const auto& [ga, gb] : *gaps) found = found || (ga <= a + 1'600 && gb + 1'600 >= b);
    EXPECT_TRUE(found) << describe(*gaps);
  }

  const auto plan = plan_chunks(track.size(), *gaps);
  // Three chunks mean at least two cuts, so the loop below cannot pass by checking nothing.
  ASSERT_GE(plan.size(), 3u);
  // Leaves out the last chunk, which ends with the track and not at a cut.
  for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
    const std::uint64_t cut = plan[i].end_sample;
    SCOPED_TRACE("chunk " + std::to_string(i) + " ends at " + std::to_string(cut));
    // A cut inside silence splits no word, so the next chunk starts at the same sample and repeats
    // nothing. An overlap here would mean that the plan had not used the gap.
    EXPECT_EQ(plan[i + 1].start_sample, cut);
    EXPECT_EQ(plan[i + 1].overlap_ms, 0);
    bool in_silence = false;
    for (const auto& [a, b] : inserted) in_silence = in_silence || (a <= cut && cut < b);
    EXPECT_TRUE(in_silence);
  }
  // Speech per chunk: about the share of the chunk that is not inserted silence.
  for (const ChunkPlan& c : plan) {
    // Adds up the part of each inserted silence that lies within this chunk. A silence that a cut
    // divides counts towards both neighbours, each with its own share. The comparison before the
    // subtraction keeps silences outside the chunk from wrapping the unsigned difference.
    std::uint64_t silence = 0;
    for (const auto& [a, b] : inserted)
      if (std::max(a, c.start_sample) < std::min(b, c.end_sample))
        silence += std::min(b, c.end_sample) - std::max(a, c.start_sample);
    const double expected_ms = double(c.end_sample - c.start_sample - silence) / 16.0;
    // Allows a tenth of the expected speech plus half a second, because the detector pads speech
    // and also finds pauses within the sentences. For 40 s of expected speech that is 4.5 s either
    // way; the fixed part keeps short chunks from being held too tightly.
    EXPECT_NEAR(double(c.speech_ms), expected_ms, 0.1 * expected_ms + 500.0);
  }
}

// ---- Model files -----------------------------------------------------------------------

// Offsets in the Silero file: after the magic, the model type text and three version numbers
// come the window size and the context size; the header ends with the layer sizes.
struct SileroLayout {
  // Byte position of the window size, which the damage cases overwrite.
  std::size_t window_offset = 0;
  // Byte position of the first tensor record, directly after the header.
  std::size_t tensors_offset = 0;
};

// Walks the header because two of its parts vary in length: the type text and the list of layers.
// With a type text of 10 bytes and 4 layers, the window size is at 8 + 10 + 12 = 30, the layer
// count at 38 and the first tensor at 30 + 12 + 48 + 16 = 106. Nothing is checked against the file
// size, so the caller must first make sure that the model is there and large enough.
SileroLayout silero_layout(const std::string& model) {
  // Copies the bytes because the type text can leave these integers at unaligned addresses, where
  // reading through a cast pointer would be undefined.
  auto i32 = [&](std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, model.data() + at, 4);
    return v;
  };
  SileroLayout l;
  const std::size_t type_length = std::size_t(i32(4));
  l.window_offset = 8 + type_length + 12;
  const std::size_t layers = std::size_t(i32(l.window_offset + 8));
  l.tensors_offset = l.window_offset + 12 + layers * 12 + 16;
  return l;
}

// Overwrites four bytes in place, so the file keeps its size and all later offsets stay valid. The
// caller must keep at + 4 within the string.
void put_i32(std::string& bytes, std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

TEST_F(VadSilenceGaps, DamagedModelsAreErrorsNotCrashes) {
  const std::string model = read_file(kModel);
  ASSERT_GT(model.size(), 100'000u);
  const SileroLayout layout = silero_layout(model);
  {
    // The layout this test patches: window 512, then a first tensor of 1 to 4 dimensions.
    std::int32_t window, dims;
    // If these values differ, the offsets do not fit the model file, and the patches below would
    // damage other bytes than their names say.
    std::memcpy(&window, model.data() + layout.window_offset, 4);
    std::memcpy(&dims, model.data() + layout.tensors_offset, 4);
    ASSERT_EQ(window, 512);
    ASSERT_GE(dims, 1);
    ASSERT_LE(dims, 4);
  }
  struct Case {
    const char* name;
    std::string bytes;
    // Part of the expected message. It ties each case to its own check, so that a model refused
    // for another reason does not pass.
    const char* says;
  };
  std::vector<Case> cases = {
      {"empty", "", "file ends"},
      {"text", "this is not a model\n", "bad magic"},
      {"garbage", std::string(4096, '\x5a'), "bad magic"},
      {"truncated", model.substr(0, model.size() / 2), "file ends"},
      {"header only", model.substr(0, layout.tensors_offset), "no tensors"},
  };
  // Works on a fresh copy, so every case has exactly one damaged field.
  auto patched = [&](std::size_t at, std::int32_t v) {
    std::string m = model;
    put_i32(m, at, v);
    return m;
  };
  // Each of these crashes whisper.cpp's own loader or detector (division by zero, a stack
  // overwrite, an out-of-range type table read).
  cases.push_back({"window of 0 samples", patched(layout.window_offset, 0), "window size is 0"});
  // The first tensor record opens with three four-byte fields: the number of dimensions at +0, the
  // length of the name at +4 and the type at +8. Each of these cases changes one of them.
  cases.push_back({"nine dimensions", patched(layout.tensors_offset, 9), "9 dimensions"});
  cases.push_back({"unknown tensor type", patched(layout.tensors_offset + 8, 1'000), "unknown type 1000"});
  cases.push_back({"negative name length", patched(layout.tensors_offset + 4, -5), "name of -5 bytes"});
  // These pass every header and tensor-record check, yet are not the model; whisper.cpp
  // trusts such values and may abort the process inside ggml.
  const char* not_pinned = "does not match the pinned checksum";
  cases.push_back({"window of 300 samples", patched(layout.window_offset, 300), not_pinned});
  std::string weight_changed = model;
  // Flipping one bit always changes the byte while the length and every record stay as they were,
  // so only the checksum can notice it.
  weight_changed[model.size() - 100] ^= 0x01;
  cases.push_back({"a weight changed", weight_changed, not_pinned});

  const std::vector<float> speech(16'000, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "model.bin";
    // Every case reuses the same path, so the detector must read the file again on each call; a
    // result remembered by path would fail the next case.
    write_file(path, c.bytes);
    const auto gaps = vad_silence_gaps(speech, path, 1);
    ASSERT_FALSE(gaps);
    // rfind with position 0 matches only at the start of the text, so this tests for a prefix.
    EXPECT_EQ(gaps.error().rfind("VAD init: ", 0), 0u) << gaps.error();
    EXPECT_NE(gaps.error().find(c.says), std::string::npos) << gaps.error();
  }

  const auto missing = vad_silence_gaps(speech, dir_ / "missing.bin", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "VAD init: cannot open " + (dir_ / "missing.bin").string() + ": No such file or directory");
  // A folder exists but holds no model bytes. Only the prefix is checked, not the reason that
  // follows it.
  const auto folder = vad_silence_gaps(speech, dir_.path(), 1);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("VAD init: ", 0), 0u);
  // The bytes FF and FE never occur in valid UTF-8. This message has no "VAD init: " prefix,
  // unlike the failures above.
  EXPECT_EQ(vad_silence_gaps(speech, std::string("/tmp/\xff\xfe.bin"), 1).error(), "VAD model path is not valid UTF-8");
  // The counterpart to the cases above: the undamaged file passes, so their failures come from the
  // damage.
  EXPECT_TRUE(check_vad_model_file(kModel)) << check_vad_model_file(kModel).error();
}

// ---- orvane_vad_dump -------------------------------------------------------------------

struct DumpRun {
  // Stays -1 when the program could not be started, a value that no finished run gives.
  int status = -1;
  std::string out, err;
};

// A build may name the program through the macro. Otherwise it is looked up relative to the
// running test binary, so the working directory does not matter.
std::filesystem::path vad_dump_program() {
#ifdef ORVANE_VAD_DUMP_BIN
  return ORVANE_VAD_DUMP_BIN;
#else
  // The build tree puts the tests in tests/ and the console tools in src/bin/.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/bin/orvane_vad_dump";
#endif
}

// Runs the program to its end and returns its exit status and both output streams. Output goes to
// files, not pipes, because a pipe that nobody empties while this waits could fill up and block
// the child. The two files are overwritten by each run in the same folder, so runs there must
// follow one another.
DumpRun run_vad_dump(const std::vector<std::string>& args, const test::TestDir& dir) {
  const auto program = vad_dump_program();
  const auto out = dir / "stdout.txt", err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Holds pointers into program and args, not copies, so both must live until the spawn returns.
  // The casts are needed because posix_spawn expects non-const pointers, and the list must end
  // with a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  DumpRun run;
  // posix_spawn returns the error number and does not report it through errno, which is why
  // strerror is given rc.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << " (build the orvane_vad_dump target): " << std::strerror(rc);
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell's convention for a child ended by a signal: a segmentation fault, signal 11,
  // gives 139. A crash therefore cannot be mistaken for the statuses 1 and 101 that the tests
  // expect.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

class VadDump : public testing::Test {
 protected:
  std::string wav(const char* name, const std::vector<float>& samples) {
    const auto path = dir_ / name;
    EXPECT_TRUE(write_wav_16k(path, samples));
    return path.string();
  }
  // Half a second of silence written by sox in the given format.
  std::string sox_wav(const char* name, std::vector<std::string> format) {
    const auto path = dir_ / name;
    // With -n sox reads no input file and produces silence without end, so the trim is what stops
    // it after half a second. The format options stand directly before the output path and so
    // describe the written file.
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.insert(argv.end(), {path.string(), "trim", "0", "0.5"});
    EXPECT_EQ(test::pulse_detail::run(argv), 0);
    return path.string();
  }
  // Holds the input files as well as the captured output of each run, so inputs must not be called
  // stdout.txt or stderr.txt.
  test::TestDir dir_;
};

TEST_F(VadDump, PrintsTheSpeechRangesAsOneJsonLine) {
  const auto samples = jfk_samples();
  const auto gaps = vad_silence_gaps(samples, kModel);
  ASSERT_TRUE(gaps) << gaps.error();
  // Builds the text from the library's own result for the same samples, so the test compares the
  // program with the functions and not with fixed times that depend on the model.
  std::string expected = "[";
  for (const auto& [a, b] : speech_ranges_ms(samples.size(), *gaps))
    expected += (expected.size() > 1 ? ",[" : "[") + std::to_string(a) + "," + std::to_string(b) + "]";
  expected += "]\n";
  // Without any range the text is "[]" and a newline, 3 characters, and the shortest with one
  // range has 8. This makes sure that real ranges are compared.
  ASSERT_GT(expected.size(), 6u);

  const auto speech = wav("speech.wav", samples);
  // Arguments after the first two must be ignored without a word on stderr.
  const DumpRun run = run_vad_dump({speech, kModel.string(), "extra", "arguments"}, dir_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");

  const DumpRun quiet = run_vad_dump({wav("silence.wav", std::vector<float>(3 * 16'000, 0.0f)), kModel.string()}, dir_);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "[]\n");

  // sox's layout of the same format (an 18-byte format chunk and a fact chunk).
  const DumpRun sox = run_vad_dump(
      {sox_wav("sox.wav", {"-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point"}), kModel.string()}, dir_);
  EXPECT_EQ(sox.status, 0) << sox.err;
  EXPECT_EQ(sox.out, "[]\n");
}

TEST_F(VadDump, UsageAndFailures) {
  const std::string usage = "Usage: orvane-vad-dump <audio.wav> <vad_model.bin>\n";
  // Too few arguments end with status 1 and the usage text alone, while a run that fails later
  // ends with 101.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a.wav"}}) {
    const DumpRun run = run_vad_dump(args, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, usage);
    EXPECT_EQ(run.out, "");
  }

  const auto good = wav("good.wav", std::vector<float>(16'000, 0.0f));
  // The data chunk says a second, the file holds half of it.
  const auto cut = (dir_ / "cut.wav").string();
  // Keeps the 68 bytes in front of the samples and 8,000 of the 16,000 four-byte samples. The
  // header still announces 64,000 bytes, so 32,000 are missing, the number that the error message
  // below must name.
  std::filesystem::resize_file(wav("cut.wav", std::vector<float>(16'000, 0.0f)), 68 + 8'000 * 4);
  const auto empty = (dir_ / "empty.wav").string();
  {
    // Finalizing without writing a sample gives a well-formed file with no audio, which must be
    // told apart from a damaged one.
    auto writer = capture::WavWriter::create(empty);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->finalize());
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  };
  // Texts that run from "Error: " to the newline fix the whole message. The shorter ones stop
  // where the reason begins, so its wording may differ.
  const Case cases[] = {
      {"48 kHz", {sox_wav("r48.wav", {"-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point"}), kModel},
       "Error: read wav: \"Unexpected WAV spec: 48000Hz 1ch\"\n"},
      {"stereo", {sox_wav("st.wav", {"-r", "16000", "-c", "2", "-b", "32", "-e", "floating-point"}), kModel},
       "Error: read wav: \"Unexpected WAV spec: 16000Hz 2ch\"\n"},
      {"16-bit samples", {sox_wav("i16.wav", {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"}), kModel},
       "read wav: \"WAV read: "},
      {"no samples", {empty, kModel}, "Error: read wav: \"WAV is empty\"\n"},
      {"data cut short", {cut, kModel},
       "Error: read wav: \"WAV read: the data chunk is cut short: 32000 bytes of samples are missing at the end of the file\"\n"},
      {"no such WAV", {(dir_ / "none.wav").string(), kModel}, "read wav: \"WavReader: "},
      {"no such model", {good, (dir_ / "none.bin").string()}, "vad: \"VAD init: "},
      {"not UTF-8", {good, "/tmp/\xff.bin"}, "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DumpRun run = run_vad_dump(c.args, dir_);
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Quotes, backslashes and control characters of an error text are escaped.
  const DumpRun run = run_vad_dump({good, (dir_ / "a\"b\\c\nd.bin").string()}, dir_);
  // The file does not exist, so its name comes back inside the error text. The quote, the
  // backslash and the newline in it must each appear there as a two-character escape.
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("a\\\"b\\\\c\\nd.bin"), std::string::npos) << run.err;
  // The only real newline is the one that ends the message; a second would mean that the name's
  // newline was printed as it is.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
}  // namespace orvane::transcribe
