/*
 * Checks how WAV files are written and read back, from the exact header bytes to the error texts
 * for malformed input. Small byte helpers build files by hand at fixed offsets, so the reader is
 * tested against bytes the writer did not produce. Other tests drive WavWriter through create,
 * write, sync and finalize, then compare the file on disk with recording_wav_header and with what
 * read_wav returns. The recovery cases combine the two: a recording header with lengths that
 * disagree with the samples after it. Files live in a TestDir local to each test, so tests share
 * no state.
 */
#include "capture/wav.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_files.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stream-buffer iterators copy raw bytes without skipping whitespace. A file that cannot be opened
// yields an empty vector rather than an error, so callers compare the size or the content.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncation matters because several tests write case after case to the same path, and a longer
// earlier file would otherwise leave its tail. The stream closes on return, so the bytes are there
// for the read_wav that follows.
void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the low byte first, as WAV requires, whatever the host's byte order. There is no bounds
// check: at + 1 must already lie inside b.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Grows the buffer before put32 indexes into it, so the four bytes written are the new last ones.
void append32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}
// Copies exactly four characters without the terminator, so the tag must hold at least four, which
// is why "fmt " carries its trailing space.
void append_tag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// Copies the floats in the host's own byte order, which matches the file format on a little-endian
// machine.
void append_floats(Bytes& b, const std::vector<float>& samples) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(samples.data());
  b.insert(b.end(), p, p + samples.size() * 4);
}

// A plain (non-extensible) WAV file: format tag, channels, rate, bits, then the data bytes.
Bytes plain_wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, const Bytes& data) {
  Bytes b;
  append_tag(b, "RIFF");
  // The RIFF length leaves out its own 8 leading bytes: the 44 header bytes before the samples
  // minus 8 give 36.
  append32(b, static_cast<std::uint32_t>(36 + data.size()));
  append_tag(b, "WAVE");
  append_tag(b, "fmt ");
  append32(b, 16);
  // The buffer is 20 bytes long here, so the 16 new bytes cover offsets 20 to 35. The absolute
  // offsets below, and those the malformed cases patch later, rely on that.
  b.resize(b.size() + 16);
  put16(b, 20, tag);
  put16(b, 22, channels);
  put32(b, 24, rate);
  // Multiplies before dividing so that no fraction is lost. 44100 Hz stereo at 16 bits gives 44100
  // * 2 * 16 / 8 = 176400 bytes per second.
  put32(b, 28, rate * channels * bits / 8);
  put16(b, 32, static_cast<std::uint16_t>(channels * bits / 8));
  put16(b, 34, bits);
  append_tag(b, "data");
  append32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Values rise from -0.5 to just under 0.5, so a lost, repeated or shifted sample shows up in a
// comparison. ramp(4) gives -0.5, -0.25, 0, 0.25.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / static_cast<float>(n) - 0.5f;
  return v;
}

// Without a data size both length fields stay 0. The other fields are little-endian: 0x80,0x3E is
// 16000 Hz and 0x00,0xFA is 64000 bytes per second, that is 16000 samples of 4 bytes.
TEST(WavTest, RecordingHeaderIsTheExtensibleFloatLayoutByteForByte) {
  // clang-format off
  const Bytes fresh = {
      'R','I','F','F', 0,0,0,0, 'W','A','V','E',
      'f','m','t',' ', 40,0,0,0,
      0xFE,0xFF, 1,0, 0x80,0x3E,0,0, 0x00,0xFA,0,0, 4,0, 32,0,
      22,0, 32,0, 1,0,0,0,
      0x03,0x00,0x00,0x00, 0x00,0x00, 0x10,0x00, 0x80,0x00, 0x00,0xAA,0x00,0x38,0x9B,0x71,
      'd','a','t','a', 0,0,0,0};
  // clang-format on
  const auto header = recording_wav_header(std::nullopt);
  EXPECT_EQ(Bytes(header.begin(), header.end()), fresh);

  // Finalised: RIFF length = file length - 8, data length = 4 bytes per sample.
  Bytes finalised = fresh;
  // The header is 68 bytes, so the RIFF length is 68 - 8 = 60 plus the data. The data length sits
  // in the last four header bytes, at offset 64.
  put32(finalised, 4, 60 + 12);
  put32(finalised, 64, 12);
  const auto three = recording_wav_header(12);
  EXPECT_EQ(Bytes(three.begin(), three.end()), finalised);

  // Beyond 4 GiB the lengths say "unknown" rather than wrapping round.
  const auto huge = recording_wav_header(std::uint64_t{1} << 32);
  // Cut to 32 bits, a data size of 2^32 would become 0 and the RIFF length 60, which would look
  // like an empty recording.
  EXPECT_EQ(Bytes(huge.begin() + 4, huge.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(huge.begin() + 64, huge.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(WavTest, WriterFileIsHeaderThenSamplesAndReadsBackExactly) {
  test::TestDir dir;
  const auto path = dir / "t_mic.wav";
  const std::vector<float> samples = ramp(5000);  // several 8192-byte buffers
  {
    auto w = WavWriter::create(path);
    ASSERT_TRUE(w.has_value()) << w.error();
    EXPECT_EQ(read_bytes(path).size(), kWavHeaderBytes);  // header with zero lengths at once
    ASSERT_TRUE(w->write(std::span(samples).first(1234)).has_value());
    // The first 1234 samples take 4936 bytes and do not fill a buffer, so this write starts in a
    // partly filled one and crosses buffer edges midway through its span.
    ASSERT_TRUE(w->write(std::span(samples).subspan(1234)).has_value());
    ASSERT_TRUE(w->finalize().has_value());
  }
  const Bytes file = read_bytes(path);
  const auto header = recording_wav_header(samples.size() * 4);
  ASSERT_EQ(file.size(), kWavHeaderBytes + samples.size() * 4);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // meeting audio is private

  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->samples, samples);
}

TEST(WavTest, RefreshedHeaderMakesAGrowingFileReadableBeforeItIsFinalised) {
  test::TestDir dir;
  const auto path = dir / "growing.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w.has_value());
  const std::vector<float> samples = ramp(700);
  ASSERT_TRUE(w->write(samples).has_value());
  ASSERT_TRUE(w->sync().has_value());
  // These 40 bytes come after the sync, so neither the file size nor the refreshed header may
  // count them: the file stays at 68 + 2800 bytes while the writer is still open.
  ASSERT_TRUE(w->write(ramp(10)).has_value());  // still in the buffer: not yet in the file

  const Bytes file = read_bytes(path);
  ASSERT_EQ(file.size(), kWavHeaderBytes + 700 * 4);
  const auto header = recording_wav_header(700 * 4);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->samples, samples);
}

TEST(WavTest, CreateReportsTheSystemErrorAndEmptiesAnExistingFile) {
  test::TestDir dir;
  auto missing = WavWriter::create(dir / "no-such-dir" / "x.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  const auto path = dir / "old.wav";
  write_bytes(path, Bytes(5000, 0x55));
  // The temporary writer dies at the end of this statement, so its destructor has to finalise. The
  // comparison below can tell: a finalised empty file has RIFF length 60, while a header with
  // unknown size has 0 there.
  ASSERT_TRUE(WavWriter::create(path).has_value());  // destroyed: finalised, zero samples
  const auto empty = recording_wav_header(0);
  EXPECT_EQ(read_bytes(path), Bytes(empty.begin(), empty.end()));
}

// A file whose recording never reached finalisation (a crash, a killed process) is read to
// its end, whatever the length fields say; a torn last sample is left out.
TEST(WavTest, UnfinalisedLengthsReadToTheEndOfTheFile) {
  test::TestDir dir;
  const std::vector<float> samples = ramp(999);
  const std::uint32_t cases[] = {0, 0xFFFFFFFF, 999 * 4 + 4000 /* past the end */};
  // Only the data length varies; the RIFF length stays 0 throughout. With the stray byte there are
  // 3997 bytes after the header, which hold 999 whole samples and one byte that must be dropped.
  for (const std::uint32_t data_len : cases) {
    SCOPED_TRACE(data_len);
    const auto header = recording_wav_header(std::nullopt);
    Bytes b(header.begin(), header.end());
    put32(b, 64, data_len);
    append_floats(b, samples);
    b.push_back(0x12);  // half of a sample the crash cut short
    const auto path = dir / "crashed.wav";
    write_bytes(path, b);
    auto audio = read_wav(path);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples, samples);
  }
}

// A killed recorder's header was last refreshed up to a second before its last samples:
// every whole sample on disk is read. What follows the data chunk of a well-formed file
// (a chunk, or a RIFF length that covers more) is not audio and is not read as such.
TEST(WavTest, DataLengthShorterThanTheFileReadsWhatACrashLeftBehind) {
  test::TestDir dir;
  const std::vector<float> on_disk = ramp(900);
  const std::vector<float> first(on_disk.begin(), on_disk.begin() + 700);
  // Takes the sample count claimed by the header separately from the samples stored, so the two
  // can disagree in either direction.
  const auto recording = [](std::size_t header_samples, const std::vector<float>& samples) {
    const auto header = recording_wav_header(header_samples * 4);
    Bytes b(header.begin(), header.end());
    append_floats(b, samples);
    return b;
  };
  const auto with_riff_end = [](Bytes b, std::size_t riff_end) {
    put32(b, 4, static_cast<std::uint32_t>(riff_end - 8));
    return b;
  };
  Bytes torn = recording(700, on_disk);
  torn.insert(torn.end(), {0x12, 0x34});  // half of a sample
  // The RIFF length still ends at sample 700, so only the chunk's own shape marks it as no audio:
  // 8 header bytes plus 9 of content run exactly to the end of the file. Read as samples, those 17
  // bytes would add four false ones.
  Bytes list_after = recording(700, first);
  append_tag(list_after, "LIST");
  append32(list_after, 9);
  list_after.insert(list_after.end(), {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 'x'});  // odd: no pad byte
  Bytes cut_chunk = recording(700, first);
  append_tag(cut_chunk, "LIST");
  append32(cut_chunk, 400);
  cut_chunk.resize(cut_chunk.size() + 40);  // the chunk breaks off
  // This chunk claims 400 bytes but has 40, so it does not fit the file. The RIFF length, which
  // reaches over the full 8 + 400 bytes, is what shows that the data chunk really ended at sample
  // 700.
  cut_chunk = with_riff_end(cut_chunk, kWavHeaderBytes + 700 * 4 + 408);

  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<float> samples;
    // Counted in bytes, not samples: a header claiming 1000 samples over 900 on disk misses 100 *
    // 4 = 400. A header that claims too little gives 0.
    std::uint64_t missing;
  };
  const Case cases[] = {
      {"header 200 samples behind the data", recording(700, on_disk), on_disk, 0},
      {"header behind, last sample torn", torn, on_disk, 0},
      {"header matches the data", recording(900, on_disk), on_disk, 0},
      {"a LIST chunk after the data", list_after, first, 0},
      {"a broken chunk the RIFF length covers", cut_chunk, first, 0},
      {"data length past the end of the file", recording(1000, on_disk), on_disk, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "track.wav";
    write_bytes(path, c.bytes);
    auto audio = read_wav(path);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_EQ(audio->samples, c.samples);
    EXPECT_EQ(audio->data_bytes_missing, c.missing);
    EXPECT_TRUE(audio->is_float);
    EXPECT_EQ(audio->bits_per_sample, 32);
  }
}

TEST(WavTest, ReadsPlainPcmAndFloatFilesInEverySupportedSampleSize) {
  test::TestDir dir;
  const auto path = dir / "plain.wav";

  // Stereo 16-bit: (16384, -16384) and (32767, -32768).
  write_bytes(path, plain_wav(1, 2, 44100, 16, {0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F, 0x00, 0x80}));
  auto pcm16 = read_wav(path);
  ASSERT_TRUE(pcm16.has_value()) << pcm16.error();
  EXPECT_EQ(pcm16->sample_rate, 44100u);
  EXPECT_EQ(pcm16->channels, 2);
  EXPECT_EQ(pcm16->samples, (std::vector<float>{0.5f, -0.5f, 32767 / 32768.0f, -1.0f}));
  // Mono is the average of the channels in each frame, so opposite samples of 0.5 and -0.5 cancel
  // to 0.
  EXPECT_EQ(to_mono(*pcm16), (std::vector<float>{0.0f, (32767 / 32768.0f - 1.0f) / 2}));

  // 8-bit PCM is unsigned with its middle at 128, unlike the wider sizes: 0x80 is 0, 0x00 is -1,
  // and 0xC0 is (192 - 128) / 128 = 0.5.
  write_bytes(path, plain_wav(1, 1, 8000, 8, {0x80, 0x00, 0xC0}));
  EXPECT_EQ(read_wav(path)->samples, (std::vector<float>{0.0f, -1.0f, 0.5f}));

  // The second sample, all bits set, is -1 and checks that the sign bit of a 24-bit value is
  // extended. Taken as unsigned it would come out near 2.
  write_bytes(path, plain_wav(1, 1, 8000, 24, {0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(read_wav(path)->samples, (std::vector<float>{0.5f, -1.0f / 8388608}));

  write_bytes(path, plain_wav(1, 1, 8000, 32, {0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(read_wav(path)->samples, (std::vector<float>{-0.5f}));

  // Float: a NaN and an infinity come back as silence, not as poison for later stages.
  Bytes floats;
  append_floats(floats, {0.25f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()});
  write_bytes(path, plain_wav(3, 1, 16000, 32, floats));
  EXPECT_EQ(read_wav(path)->samples, (std::vector<float>{0.25f, 0.0f, 0.0f}));

  Bytes doubles(8);
  // A power of two survives the narrowing from double to float exactly, so the result can be
  // compared for equality.
  const double d = -0.125;
  std::memcpy(doubles.data(), &d, 8);
  write_bytes(path, plain_wav(3, 1, 16000, 64, doubles));
  EXPECT_EQ(read_wav(path)->samples, (std::vector<float>{-0.125f}));
}

TEST(WavTest, ReadsTheSpeechSampleWithItsListChunk) {
  auto audio = read_wav(test::FixtureFile{"jfk.wav"});
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->sample_rate, 16000u);
  EXPECT_EQ(audio->channels, 1);
  // 176000 samples at 16000 Hz are 11 seconds. The peak bounds below then rule out silence and
  // samples that were not scaled to the range of -1 to 1.
  EXPECT_EQ(audio->samples.size(), 176000u);
  float peak = 0;
  for (const float s : audio->samples) peak = std::max(peak, std::abs(s));
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

TEST(WavTest, MalformedFilesGiveClearErrors) {
  test::TestDir dir;
  const auto path = dir / "bad.wav";
  const Bytes good = plain_wav(1, 1, 16000, 16, {1, 0, 2, 0});
  // Each case changes its own copy of the 48-byte good file, so one defect cannot leak into the
  // next case.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // Some cases also fix the order of the checks. With 12 bits or zero channels the block align of
  // 2 no longer fits either, yet the sample size or the channel count must be the error reported.
  // The oversized chunk must end the search as a missing data chunk instead of being followed past
  // the end of the file.
  const Case cases[] = {
      {"empty file", {}, "wav: not a RIFF/WAVE file"},
      {"RIFX", with([](Bytes& b) { b[3] = 'X'; }), "wav: not a RIFF/WAVE file"},
      {"AVI", with([](Bytes& b) { std::memcpy(b.data() + 8, "AVI ", 4); }), "wav: not a RIFF/WAVE file"},
      {"header only", Bytes(good.begin(), good.begin() + 12), "wav: no fmt chunk"},
      {"fmt without data", Bytes(good.begin(), good.begin() + 36), "wav: no data chunk"},
      {"fmt cut short", Bytes(good.begin(), good.begin() + 30), "wav: truncated fmt chunk"},
      {"fmt too short", with([](Bytes& b) { put32(b, 16, 12); }), "wav: fmt chunk too short"},
      {"ADPCM", with([](Bytes& b) { put16(b, 20, 2); }), "wav: unsupported format tag 2"},
      {"12-bit", with([](Bytes& b) { put16(b, 34, 12); }), "wav: unsupported PCM sample size 12 bits"},
      {"no channels", with([](Bytes& b) { put16(b, 22, 0); }), "wav: zero channels"},
      {"no rate", with([](Bytes& b) { put32(b, 24, 0); }), "wav: zero sample rate"},
      {"block align", with([](Bytes& b) { put16(b, 32, 3); }),
       "wav: block align 3 does not match 1 channels of 16 bits"},
      {"huge chunk before data", with([](Bytes& b) { std::memcpy(b.data() + 36, "LIST", 4); put32(b, 40, 0x7FFFFFFF); }),
       "wav: no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.bytes);
    auto audio = read_wav(path);
    ASSERT_FALSE(audio.has_value());
    EXPECT_EQ(audio.error(), c.error);
  }

  // An extensible header with an unknown sub-format.
  auto header = recording_wav_header(std::nullopt);
  Bytes ext(header.begin(), header.end());
  // Offset 50 lies inside the 16-byte sub-format that starts at 44. Its leading format code 3 is
  // untouched, so the reader must compare more than that code to reject the file.
  ext[50] = 0x11;
  write_bytes(path, ext);
  EXPECT_EQ(read_wav(path).error(), "wav: unsupported sub-format");

  auto missing = read_wav(dir / "missing.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "wav: cannot open " + (dir / "missing.wav").string() + ": No such file or directory");
  // A directory exists, so it needs its own message, distinct from the one for a path that cannot
  // be opened.
  EXPECT_EQ(read_wav(dir.path()).error(), "wav: " + dir.path().string() + " is not a regular file");
}

}  // namespace
}  // namespace orvane::capture
