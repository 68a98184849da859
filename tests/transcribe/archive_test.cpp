// The recording archive: WAV tracks in and out, the archive file written through its
// ".ogg.partial" name, the 30-day clean-up by last write, and the restore of both tracks.

#include "transcribe/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/wav.h"
#include "runtime/clock.h"
#include "support/fixture_files.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"
#include "transcribe/ogg_opus.h"

namespace orvane::transcribe {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Exercises the WAV and Ogg Opus track functions on real files, each test inside a temporary
// folder of its own. The helpers build the input: tone makes samples, plain_wav and append build
// headers byte by byte, write_bytes and read_bytes move raw files, and set_mtime gives a file its
// age. Samples go through write_wav_16k, then write_archive, then decode_archive or
// restore_wavs_from_archive, and are compared at each stage. WAV copies must match exactly, while
// Opus is lossy, so archived tracks are compared with a fresh encoding or decoding instead of the
// original samples. RestoreWavs prepares both archives before each of its tests.
Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a test can reuse one file name for inputs of different lengths without old
// bytes showing at the end.
void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the low `bytes` bytes of `v`, lowest first, as RIFF stores its numbers: append(b, 16, 4)
// adds 10 00 00 00 in hex.
void append(Bytes& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A plain WAV file with a 16-byte format chunk and `data_bytes` zero bytes of samples.
Bytes plain_wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                std::size_t data_bytes) {
  Bytes b = {'R', 'I', 'F', 'F'};
  // The RIFF length leaves out its own 8-byte header: 4 for "WAVE", 8 + 16 for the format chunk
  // and 8 for the data header make 36.
  append(b, static_cast<std::uint32_t>(36 + data_bytes), 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  append(b, 16, 4);
  append(b, tag, 2);
  append(b, channels, 2);
  append(b, rate, 4);
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 32 bits give 384000 and 8.
  append(b, rate * channels * bits / 8, 4);
  append(b, channels * bits / 8, 2);
  append(b, bits, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  append(b, static_cast<std::uint32_t>(data_bytes), 4);
  b.resize(b.size() + data_bytes);
  return b;
}

// A sine sampled at 16 kHz. Its peak of 0.4 stays well inside -1..1, so the encoder's clamping
// does not touch it, and equal arguments give equal samples, which the exact comparisons below
// rely on.
std::vector<float> tone(std::size_t n, double hz = 440.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * hz * i / 16000));
  return v;
}

// Sets a file's last write (the link itself for a symbolic link) to `unix_ms`.
void set_mtime(const fs::path& path, std::int64_t unix_ms) {
  // Splits milliseconds into seconds and nanoseconds: 1'760'000'000'123 becomes 1'760'000'000 s
  // and 123'000'000 ns. Keeping the fraction matters to the clean-up case that is only 1 ms past
  // the limit.
  const timespec t{static_cast<time_t>(unix_ms / 1000), static_cast<long>(unix_ms % 1000) * 1'000'000};
  const timespec times[2] = {t, t};
  // The assertion returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives a success a text of its own, because error() may not be called on a result that holds no
// error. A call that unexpectedly succeeds then fails the text comparison and shows why.
std::string must_fail(const std::expected<void, std::string>& r) { return r ? "(succeeded)" : r.error(); }

TEST(ArchiveWav, WriteThenReadKeepsEverySample) {
  test::TestDir dir;
  const fs::path path = dir / "t.wav";
  write_bytes(path, Bytes(100000, 0xAB));  // a longer file is replaced, not overwritten in part
  std::vector<float> samples = tone(1000);
  samples[3] = 1.25f;  // WAV keeps floats as they are; only the encoder clamps
  samples[4] = -1.0f;
  ASSERT_TRUE(write_wav_16k(path, samples));

  const Bytes bytes = read_bytes(path);
  // The header takes 68 bytes: 12 for RIFF and WAVE, 8 + 40 for the extensible format chunk and 8
  // for the data header. With 1000 samples the file has 4068 bytes, so nothing of the earlier
  // 100000 is left.
  ASSERT_EQ(bytes.size(), 68 + 4 * samples.size());
  auto u16 = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
  // The halves are cast before the shift, so a set top bit does not land in the sign bit of an
  // int.
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16); };
  EXPECT_EQ(u32(4), 60 + 4 * samples.size());  // RIFF length
  EXPECT_EQ(u32(16), 40u);                     // format chunk
  EXPECT_EQ(u16(20), 0xFFFE);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 64000u);
  EXPECT_EQ(u16(32), 4);
  EXPECT_EQ(u16(34), 32);
  // The extension is 22 bytes long: 2 for the valid bits, 4 for the channel mask and 16 for the
  // sub-format.
  EXPECT_EQ(u16(36), 22);
  EXPECT_EQ(u16(38), 32);
  EXPECT_EQ(u32(40), 1u);
  EXPECT_EQ(u16(44), 3);  // sub-format IEEE float
  EXPECT_EQ(std::memcmp(bytes.data() + 60, "data", 4), 0);
  EXPECT_EQ(u32(64), 4 * samples.size());

  auto read = read_wav_16k(path);
  ASSERT_TRUE(read) << read.error();
  // Exact equality is right for floats here, since the samples are stored as 32-bit floats and not
  // converted. It also shows that 1.25 comes back unclamped.
  EXPECT_EQ(*read, samples);

  // The writer does not create missing folders; that is left to its caller.
  EXPECT_TRUE(must_fail(write_wav_16k(dir / "no-such-dir" / "t.wav", samples)).starts_with("wav create: "));
}

// A recording whose header was never finalised, or whose last sample was torn by a
// crash, still reads up to its last whole sample: start-up recovery transcribes it.
TEST(ArchiveWav, ReadsARecordingCutShortByACrash) {
  test::TestDir dir;
  const std::vector<float> samples = tone(3200);
  // The lambda makes the file and checks the write before read_bytes opens it. It uses EXPECT
  // because a fatal assertion needs a function that returns void.
  Bytes bytes = read_bytes([&] {
    EXPECT_TRUE(write_wav_16k(dir / "full.wav", samples));
    return dir / "full.wav";
  }());
  std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);    // RIFF length never written
  // A length of zero must not be taken as "no samples"; the reader has to go by the bytes that are
  // really there.
  std::fill(bytes.begin() + 64, bytes.begin() + 68, 0);  // data length never written
  // Six bytes are one whole sample and half of the one before it. Of 3200 samples 3198 stay whole,
  // and the 2 bytes left over must be dropped, hence end() - 2 below.
  bytes.resize(bytes.size() - 6);                         // the last sample torn
  write_bytes(dir / "crashed.wav", bytes);
  auto read = read_wav_16k(dir / "crashed.wav");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::vector<float>(samples.begin(), samples.end() - 2));
}

// A 16 kHz mono float file as other programs write it: the format chunk with or without
// its size field (sox writes 18 bytes and a fact chunk), extensible, other chunks before
// the data.
TEST(ArchiveWav, ReadsEveryLayoutOfA16kMonoFloatFile) {
  test::TestDir dir;
  const std::vector<float> samples = tone(500);
  // Builds a format chunk body of 16, 18 or 40 bytes. From 18 on it has an extension size field: 0
  // at 18 bytes, and 22 at 40 bytes, where 2 + 4 + 16 more bytes follow.
  const auto fmt_body = [](std::uint16_t tag, std::size_t size) {
    Bytes f;
    append(f, tag, 2);
    append(f, 1, 2);
    append(f, 16000, 4);
    append(f, 64000, 4);
    append(f, 4, 2);
    append(f, 32, 2);
    if (size >= 18) append(f, size == 18 ? 0 : 22, 2);
    if (size == 40) {
      append(f, 32, 2);
      append(f, 1, 4);
      f.insert(f.end(), {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
    }
    return f;
  };
  const auto chunk = [](const char* id, const Bytes& body) {
    Bytes c(id, id + 4);
    append(c, static_cast<std::uint32_t>(body.size()), 4);
    c.insert(c.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets, so an odd body is followed by a pad byte that its length
    // does not count. The 15-byte LIST body below needs one; a reader that did not skip it would
    // look for the data chunk one byte too early.
    if (body.size() % 2 == 1) c.push_back(0);
    return c;
  };
  // Puts the data chunk after the given ones and wraps everything in a RIFF chunk, which has the
  // same id, length and body layout as the chunks inside it.
  const auto file = [&](std::vector<Bytes> chunks) {
    Bytes data(samples.size() * 4);
    std::memcpy(data.data(), samples.data(), data.size());
    chunks.push_back(chunk("data", data));
    Bytes body = {'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
    return chunk("RIFF", body);
  };
  Bytes fact;
  append(fact, static_cast<std::uint32_t>(samples.size()), 4);
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"format 3, 16-byte fmt", file({chunk("fmt ", fmt_body(3, 16))})},
      {"format 3, 18-byte fmt and fact (sox)", file({chunk("fmt ", fmt_body(3, 18)), chunk("fact", fact)})},
      {"extensible", file({chunk("fmt ", fmt_body(0xFFFE, 40))})},
      {"extensible, fact and LIST", file({chunk("fmt ", fmt_body(0xFFFE, 40)), chunk("fact", fact),
                                          chunk("LIST", Bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 'c'})})},
      {"a chunk before fmt", file({chunk("JUNK", Bytes(28, 0)), chunk("fmt ", fmt_body(3, 18))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "t.wav", c.bytes);
    auto read = read_wav_16k(dir / "t.wav");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, samples);
  }

  // And a file sox itself writes.
  const fs::path sox = dir / "sox.wav";
  // Needs the sox program on the machine that runs the tests.
  ASSERT_EQ(test::pulse_detail::run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point",
                                      sox.string(), "synth", "0.25", "sine", "300"}),
            0);
  auto read = read_wav_16k(sox);
  ASSERT_TRUE(read) << read.error();
  // 0.25 s at 16000 samples per second. Only the count is checked, as the sample values are up to
  // sox.
  EXPECT_EQ(read->size(), 4000u);
}

// Transcription and archiving keep every sample that survived in a file cut short; a
// caller that must not pass such a file on (the VAD dump tool) has it refused.
TEST(ArchiveWav, ADataChunkCutShortIsReadOrRefusedAsAsked) {
  test::TestDir dir;
  const std::vector<float> samples = tone(1600);
  ASSERT_TRUE(write_wav_16k(dir / "full.wav", samples));
  Bytes bytes = read_bytes(dir / "full.wav");
  // Takes 400 whole samples away but leaves the header alone: it still announces 6400 bytes where
  // 4800 exist. That difference is the 1600 in the error text, and 1200 samples remain.
  bytes.resize(bytes.size() - 400 * 4);
  write_bytes(dir / "cut.wav", bytes);

  auto kept = read_wav_16k(dir / "cut.wav");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, std::vector<float>(samples.begin(), samples.begin() + 1200));
  auto refused = read_wav_16k(dir / "cut.wav", CutShortData::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WAV read: the data chunk is cut short: 1600 bytes of samples are missing at the end of the file");
  // A complete file passes in the strict mode too, so the refusal above comes from the missing
  // bytes and not from the mode itself.
  EXPECT_TRUE(read_wav_16k(dir / "full.wav", CutShortData::refuse));
}

TEST(ArchiveWav, RefusesWhatIsNotA16kMonoFloatTrack) {
  test::TestDir dir;
  // Writing a track without samples succeeds; it is the reader that turns it down.
  ASSERT_TRUE(write_wav_16k(dir / "empty.wav", {}));
  // Each file is wrong in its own respect. This one has 32-bit float samples, so only its rate and
  // channels can be the cause; the next two have the right rate and channel count and differ in
  // sample type or width.
  write_bytes(dir / "stereo48.wav", plain_wav(3, 2, 48000, 32, 800));
  write_bytes(dir / "pcm16.wav", plain_wav(1, 1, 16000, 16, 800));
  write_bytes(dir / "double.wav", plain_wav(3, 1, 16000, 64, 800));
  write_bytes(dir / "text.wav", Bytes(100, 'x'));
  const struct {
    fs::path path;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {dir / "stereo48.wav", "Unexpected WAV spec: 48000Hz 2ch"},
      {dir / "pcm16.wav", "WAV read: samples are 16-bit integer, not 32-bit float"},
      {test::FixtureFile{"jfk.wav"}, "WAV read: samples are 16-bit integer, not 32-bit float"},
      {dir / "double.wav", "WAV read: samples are 64-bit float, not 32-bit float"},
      {dir / "empty.wav", "WAV is empty"},
      {dir / "text.wav", "WavReader: ..."},
      {dir / "missing.wav", "WavReader: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_wav_16k(c.path);
    ASSERT_FALSE(read);
    // With "..." only the prefix is fixed, so the wording after it may change without breaking the
    // test.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(read.error().starts_with(c.error.substr(0, c.error.size() - 3))) << read.error();
    else
      EXPECT_EQ(read.error(), c.error);
  }
}

TEST(ArchivePath, JoinsArchiveFolderAndFileName) {
  EXPECT_EQ(archive_path("/data/recordings", "abc", "sys"), fs::path("/data/recordings/archive/abc_sys.ogg"));
  EXPECT_EQ(archive_path("rec", "m-1", "mic"), fs::path("rec/archive/m-1_mic.ogg"));
}

TEST(WriteArchive, WritesTheTrackAsOggOpusAndKeepsTheWav) {
  test::TestDir dir;
  // The 17 extra samples leave the last 320-sample block incomplete. The decoded track is rounded
  // up to whole blocks: 48017 samples need 151 of them, which gives 48320.
  const std::vector<float> samples = tone(16000 * 3 + 17);
  ASSERT_TRUE(write_wav_16k(dir / "abc_mic.wav", samples));
  const fs::path ogg = archive_path(dir.path(), "abc", "mic");
  ASSERT_TRUE(write_archive(dir / "abc_mic.wav", ogg));  // creates the archive folder

  EXPECT_TRUE(fs::exists(dir / "abc_mic.wav"));
  EXPECT_FALSE(fs::exists(dir / "archive" / "abc_mic.ogg.partial"));
  const Bytes first = read_bytes(ogg);
  // Holds only while the encoder gives the same bytes for the same samples, so it must not put
  // anything random or time-based into the stream.
  EXPECT_EQ(first, *encode_ogg_opus(samples));
  auto decoded = decode_archive(ogg);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->size(), (samples.size() + 319) / 320 * 320);

  // Archived again (a later transcription of the meeting): the file is replaced.
  ASSERT_TRUE(write_wav_16k(dir / "abc_mic.wav", tone(320, 1000)));
  ASSERT_TRUE(write_archive(dir / "abc_mic.wav", ogg));
  // One block exactly, so no rounding. A length left from the first archive would be 48320.
  EXPECT_EQ(decode_archive(ogg)->size(), 320u);
}

// The stream goes to "{name}.ogg.partial" first: when the final name cannot be taken, the
// complete stream is left there and the final name holds nothing half-written.
TEST(WriteArchive, WritesThroughAPartialFile) {
  test::TestDir dir;
  const std::vector<float> samples = tone(8000);
  ASSERT_TRUE(write_wav_16k(dir / "t.wav", samples));
  const fs::path ogg = archive_path(dir.path(), "abc", "sys");
  // This creates the archive folder as well, so the write gets as far as the rename before it
  // fails. The entry inside matters, since a rename cannot replace a folder that is not empty.
  fs::create_directories(ogg / "blocker");  // a folder of that name cannot be replaced
  EXPECT_TRUE(must_fail(write_archive(dir / "t.wav", ogg)).starts_with("archive rename: "));
  EXPECT_EQ(read_bytes(dir / "archive" / "abc_sys.ogg.partial"), *encode_ogg_opus(samples));
}

TEST(WriteArchive, EachFailingStepHasItsText) {
  test::TestDir dir;
  ASSERT_TRUE(write_wav_16k(dir / "t.wav", tone(640)));
  ASSERT_TRUE(write_wav_16k(dir / "empty.wav", {}));
  // A regular file used as a parent folder makes creating the folder fail; a folder that already
  // has the partial file's name makes opening that file fail.
  write_bytes(dir / "file", Bytes{1});
  fs::create_directories(dir / "busy" / "t.ogg.partial");
  const struct {
    fs::path wav, ogg;
    std::string error_start;
  } cases[] = {
      {dir / "missing.wav", dir / "a" / "t.ogg", "WavReader: "},
      {dir / "empty.wav", dir / "a" / "t.ogg", "WAV is empty"},
      {dir / "t.wav", dir / "file" / "t.ogg", "archive dir: "},
      {dir / "t.wav", dir / "busy" / "t.ogg", "archive write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    EXPECT_TRUE(must_fail(write_archive(c.wav, c.ogg)).starts_with(c.error_start));
    // Whatever step fails, the final name must stay free, so that an existing archive name stands
    // for a finished archive.
    EXPECT_FALSE(fs::exists(c.ogg));
  }
}

TEST(CleanupArchives, RemovesEveryFileLastWrittenMoreThan30DaysAgo) {
  test::TestDir dir;
  // A fixed time with odd milliseconds, handed to the clean-up through the manual clock, so the
  // ages below are exact to the millisecond.
  const std::int64_t now = 1'760'000'000'123;
  const std::int64_t day = 86'400'000;
  runtime::ManualClock clock(now);
  const fs::path archive = dir / "archive";
  fs::create_directories(archive / "old-folder");
  const struct {
    const char* name;
    std::int64_t age_ms;
    bool removed;
  } files[] = {
      {"a_mic.ogg", 31 * day, true},
      {"a_sys.ogg", 30 * day + 1, true},
      {"b_mic.ogg", 30 * day, false},  // exactly at the cut-off: not older
      {"b_sys.ogg", 29 * day, false},
      {"c_mic.ogg.partial", 31 * day, true},
      {"notes.txt", 400 * day, true},
      {"old-folder/inner.ogg", 31 * day, false},  // subfolders are not looked into
  };
  for (const auto& f : files) {
    write_bytes(archive / f.name, Bytes{1, 2, 3});
    set_mtime(archive / f.name, now - f.age_ms);
  }
  // Has to come after the loop: creating inner.ogg inside the folder updates the folder's own last
  // write. Set now, the folder is old enough to go and must be kept because it is a folder.
  set_mtime(archive / "old-folder", now - 31 * day);
  write_bytes(dir / "target.ogg", Bytes{1});
  fs::create_symlink(dir / "target.ogg", archive / "link.ogg");
  set_mtime(archive / "link.ogg", now - 31 * day);
  // Link and target are both made old, so the link is kept for being a link, whichever of the two
  // times is looked at.
  set_mtime(dir / "target.ogg", now - 31 * day);

  testing::internal::CaptureStderr();
  cleanup_archives(dir.path(), clock);
  // The four are the rows marked as removed; the folder and the link are neither deleted nor
  // counted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[archive] cleanup removed 4 file(s) older than 30 days\n");
  for (const auto& f : files) EXPECT_EQ(fs::exists(archive / f.name), !f.removed) << f.name;
  // fs::exists would follow the link and report on its target, so the link itself is asked for.
  EXPECT_TRUE(fs::is_symlink(archive / "link.ogg"));
  EXPECT_TRUE(fs::exists(dir / "target.ogg"));

  // Nothing more to remove, and a missing folder: no line at all.
  testing::internal::CaptureStderr();
  cleanup_archives(dir.path(), clock);
  cleanup_archives(dir / "nowhere", clock);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // The overload without a clock uses the system's time.
  set_mtime(archive / "b_sys.ogg", runtime::SystemClock().now_unix_ms() - 31 * day);
  testing::internal::CaptureStderr();
  cleanup_archives(dir.path());
  // b_mic.ogg goes too, which makes two. Its last write is 30 days before the fixed time above, so
  // it is past the limit as soon as the system's clock is later than that time.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[archive] cleanup removed 2 file(s) older than 30 days\n");
  EXPECT_FALSE(fs::exists(archive / "b_sys.ogg"));
}

// Holds two finished archives and the paths to restore to. The sources are called src_*.wav, so
// the m_*.wav targets do not exist until a test or the restore creates them.
class RestoreWavs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_wav_16k(dir_ / "src_mic.wav", mic_));
    ASSERT_TRUE(write_wav_16k(dir_ / "src_sys.wav", sys_));
    ASSERT_TRUE(write_archive(dir_ / "src_mic.wav", mic_ogg_));
    ASSERT_TRUE(write_archive(dir_ / "src_sys.wav", sys_ogg_));
  }
  // Must stay the first member: members are initialised in the order of declaration, and the paths
  // below are built from it.
  test::TestDir dir_;
  const std::vector<float> mic_ = tone(16000, 300);
  // The tracks differ in pitch and length, so swapped tracks would show. 8005 samples fill 25
  // blocks of 320 and start a 26th, hence 8320 after decoding.
  const std::vector<float> sys_ = tone(8000 + 5, 700);
  const fs::path mic_ogg_ = archive_path(dir_.path(), "m", "mic");
  const fs::path sys_ogg_ = archive_path(dir_.path(), "m", "sys");
  const fs::path mic_wav_ = dir_ / "m_mic.wav";
  const fs::path sys_wav_ = dir_ / "m_sys.wav";
};

TEST_F(RestoreWavs, WritesBothTracksFromTheirArchives) {
  // Larger than the 33348 bytes the restored file takes, so a write that did not truncate would
  // leave extra bytes.
  write_bytes(sys_wav_, Bytes(500000, 0));  // a stale file of that name is replaced
  ASSERT_TRUE(restore_wavs_from_archive(mic_ogg_, mic_wav_, sys_ogg_, sys_wav_));
  // Compared with the decoded archive, not with mic_, because Opus does not return the original
  // samples.
  EXPECT_EQ(*read_wav_16k(mic_wav_), *decode_archive(mic_ogg_));
  EXPECT_EQ(*read_wav_16k(sys_wav_), *decode_archive(sys_ogg_));
  EXPECT_EQ(read_wav_16k(sys_wav_)->size(), 8320u);
}

TEST_F(RestoreWavs, AMissingSystemArchiveBecomesSilence) {
  fs::remove(sys_ogg_);
  testing::internal::CaptureStderr();
  // Losing the system track is not an error: the call succeeds and reports the cause on stderr.
  ASSERT_TRUE(restore_wavs_from_archive(mic_ogg_, mic_wav_, sys_ogg_, sys_wav_));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[retranscribe] sys archive decode failed (archive open: No such file or directory (os error 2))"
            " \u2014 mic only\n");
  EXPECT_EQ(*read_wav_16k(mic_wav_), *decode_archive(mic_ogg_));
  EXPECT_EQ(*read_wav_16k(sys_wav_), std::vector<float>(1600, 0.0f));
}

TEST_F(RestoreWavs, AMissingMicrophoneArchiveWritesNothing) {
  fs::remove(mic_ogg_);
  EXPECT_EQ(must_fail(restore_wavs_from_archive(mic_ogg_, mic_wav_, sys_ogg_, sys_wav_)),
            "archive open: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(mic_wav_));
  // The system archive is still readable here, yet its track is not written either: a failed
  // restore leaves no half pair behind.
  EXPECT_FALSE(fs::exists(sys_wav_));
}

}  // namespace
}  // namespace orvane::transcribe
