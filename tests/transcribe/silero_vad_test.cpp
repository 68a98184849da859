// Smoke test of the whisper.cpp build: the real Silero VAD model on real speech.

#include <whisper.h>

#include <gtest/gtest.h>

#include "support/fixture_files.h"
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs the Silero voice-activity model through whisper.cpp's C interface and checks its answer for
// a speech recording, for silence and for unusable model files. The recording is decoded to float
// samples, a context is loaded from the model file, and the two together yield the segments that
// the tests inspect. Each test loads its own contexts, and smart pointers free them along with the
// segments.
constexpr int kSampleRate = 16000;
const orvane::test::FixtureFile kModelPath{"ggml-silero-v5.1.2.bin"};
const orvane::test::FixtureFile kSpeechPath{"jfk.wav"};

void discard_log(ggml_log_level, const char*, void*) {}

// The bytes are read as unsigned because a plain char may be signed, and a value from 0x80 up
// would then spread its sign over the higher bits. The top byte is widened before its shift so
// that it cannot overflow an int. The bytes 80 3E 00 00 give 0x3E80, which is 16000.
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (std::uint32_t(u[3]) << 24);
}

std::uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint16_t(u[0] | (u[1] << 8));
}

// Reads a 16 kHz mono 16-bit PCM WAV file as floats in [-1, 1).
// Walks the RIFF chunks, so "LIST" and other chunks before "data" are skipped.
std::expected<std::vector<float>, std::string> read_wav_16k_mono(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The length is tested first, because comparing at offset 8 throws when the string is shorter
  // than that.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::unexpected("not a RIFF/WAVE file");

  bool have_fmt = false;
  // A chunk needs its 8-byte header in full; fewer bytes left at the end stop the walk.
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    const std::string id = bytes.substr(pos, 4);
    const std::size_t size = le32(bytes.data() + pos + 4);
    const std::size_t body = pos + 8;
    // The loop condition guarantees that body is within the file, so the subtraction cannot wrap,
    // whatever size the chunk claims.
    if (size > bytes.size() - body) return std::unexpected("chunk " + id + " runs past the end");
    if (id == "fmt ") {
      if (size < 16) return std::unexpected("short fmt chunk");
      const char* f = bytes.data() + body;
      // Offsets in the fmt chunk: 0 is the format tag (1 for PCM), 2 the channel count, 4 the
      // sample rate and 14 the bits per sample.
      if (le16(f) != 1 || le16(f + 2) != 1 || le32(f + 4) != kSampleRate || le16(f + 14) != 16)
        return std::unexpected("not 16 kHz mono 16-bit PCM");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return std::unexpected("data chunk before fmt chunk");
      // Two bytes make a sample; an odd last byte is dropped. Dividing by 32768 below maps -32768
      // to -1.0 and 32767 to just under 1.
      std::vector<float> samples(size / 2);
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = std::int16_t(le16(bytes.data() + body + 2 * i)) / 32768.0f;
      return samples;
    }
    // A chunk at 12 with 5 bytes of data has its body at 20, so the next one starts at 26, not 25.
    pos = body + size + (size & 1);  // chunks are padded to an even length
  }
  return std::unexpected("no data chunk");
}

struct VadContextFree {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
};
struct VadSegmentsFree {
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
};
using VadContext = std::unique_ptr<whisper_vad_context, VadContextFree>;
using VadSegments = std::unique_ptr<whisper_vad_segments, VadSegmentsFree>;

// Runs on one CPU thread, so no GPU is needed. A model that cannot be loaded comes back as an
// empty pointer, which callers must check.
VadContext load_vad(const std::string& path) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  return VadContext(whisper_vad_init_from_file_with_params(path.c_str(), params));
}

class SileroVad : public testing::Test {
 protected:
  // The log callback is global to the library, so it is set before each test loads a model.
  void SetUp() override { whisper_log_set(discard_log, nullptr); }
};

TEST_F(SileroVad, FindsTheSpeechInTheSample) {
  auto samples = read_wav_16k_mono(kSpeechPath);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  ASSERT_NEAR(double(samples->size()) / kSampleRate, 11.0, 0.1);
  // Centiseconds, to match the segment times: 176,000 samples at 16 kHz are 1,100.
  const float length_cs = float(samples->size()) * 100 / kSampleRate;

  VadContext vad = load_vad(kModelPath);
  ASSERT_NE(vad, nullptr);
  VadSegments segs(whisper_vad_segments_from_samples(vad.get(), whisper_vad_default_params(),
                                                     samples->data(), int(samples->size())));
  ASSERT_NE(segs, nullptr);
  const int n = whisper_vad_segments_n_segments(segs.get());
  ASSERT_GE(n, 1);

  // Times are centiseconds; segments are in order, apart, and inside the clip.
  float covered_cs = 0;
  // Starting from 0 makes the first segment's check reject a negative start as well.
  float previous_end = 0;
  for (int i = 0; i < n; ++i) {
    const float t0 = whisper_vad_segments_get_segment_t0(segs.get(), i);
    const float t1 = whisper_vad_segments_get_segment_t1(segs.get(), i);
    SCOPED_TRACE("segment " + std::to_string(i) + ": " + std::to_string(t0) + " .. " +
                 std::to_string(t1));
    EXPECT_GE(t0, previous_end);
    EXPECT_LT(t0, t1);
    EXPECT_LE(t1, length_cs);
    covered_cs += t1 - t0;
    previous_end = t1;
  }
  // The sample is one sentence with short pauses: most of it is speech, not all of it.
  EXPECT_GT(covered_cs, 0.5f * length_cs);
  EXPECT_LT(covered_cs, length_cs);
}

// Silence as long as the speech sample must give a valid result with zero segments; a null result
// would mean that detection itself failed.
TEST_F(SileroVad, FindsNoSpeechInSilence) {
  std::vector<float> silence(11 * kSampleRate, 0.0f);
  VadContext vad = load_vad(kModelPath);
  ASSERT_NE(vad, nullptr);
  VadSegments segs(whisper_vad_segments_from_samples(vad.get(), whisper_vad_default_params(),
                                                     silence.data(), int(silence.size())));
  ASSERT_NE(segs, nullptr);
  EXPECT_EQ(whisper_vad_segments_n_segments(segs.get()), 0);
}

TEST_F(SileroVad, UnusableModelFileGivesNull) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::path(testing::TempDir()) /
                   ("orvane_silero_vad_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::ifstream real(kModelPath, std::ios::binary);
  const std::string model{std::istreambuf_iterator<char>(real), {}};
  // Makes sure the real model was read; otherwise the truncated case would not hold half a model.
  ASSERT_GT(model.size(), 4096u);

  struct Case {
    const char* name;
    std::string contents;
    bool create;
  };
  const Case cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"garbage", std::string(4096, '\x5a'), true},
      {"text", "this is not a model\n", true},
      {"truncated", model.substr(0, model.size() / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    std::filesystem::remove(path);
    if (c.create) std::ofstream(path, std::ios::binary) << c.contents;
    // An expectation, not an assertion, so one bad case neither hides the others nor skips the
    // removal of the folder.
    EXPECT_EQ(load_vad(path.string()), nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
