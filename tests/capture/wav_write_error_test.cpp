// A recording file whose writes the system refuses for a while: an error for want of
// room ends the file where its good data ends and says so; any other error loses the
// refused samples but keeps their time, so what comes after stays where it was recorded.
#include "capture/wav.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_dir.h"

namespace orvane::capture {
namespace {

// Every sample holds its own index, so a sample out of place shows.
std::vector<float> counting(std::size_t from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(from + i);
  return v;
}

struct Refusal {
  const char* name;
  int error;
  bool no_room;
};

// Names the case in gtest's messages, which would otherwise print the struct's bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class WavWriteErrorTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(WavWriteErrorTest, ARefusedWriteIsNeverCutOutOfTheTrack) {
  const Refusal& c = GetParam();
  test::TestDir dir;
  const auto path = dir.path() / "track.wav";
  // The system refuses the writes of the second second of samples, then takes them again.
  const off_t refuse_from = kWavHeaderBytes + kRecordingRate * 4;
  const off_t refuse_to = kWavHeaderBytes + 2 * kRecordingRate * 4;
  const int error = c.error;
  auto writer = WavWriter::create(path, [&](int fd, const void* data, std::size_t size, off_t at) -> ssize_t {
    if (at >= refuse_from && at < refuse_to) {
      errno = error;
      return -1;
    }
    return ::pwrite(fd, data, size, at);
  });
  ASSERT_TRUE(writer.has_value()) << writer.error();

  // Three seconds in 20 ms pieces, as the mixer writes them.
  const std::size_t total = 3 * kRecordingRate, piece = kRecordingRate / 50;
  bool refused = false;
  for (std::size_t at = 0; at < total; at += piece) {
    auto r = writer->write(counting(at, piece));
    if (!r) {
      refused = true;
      EXPECT_EQ(r.error(), std::strerror(error));
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(writer->out_of_space(), c.no_room);
  ASSERT_TRUE(writer->finalize().has_value() || c.no_room);
  const std::uint64_t in_file = writer->samples_in_file();

  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->samples.size(), in_file);
  EXPECT_EQ(audio->data_bytes_missing, 0u);
  // Every sample in the file is the one recorded at its place, or silence where the
  // system refused it.
  std::size_t misplaced = 0, silent = 0;
  for (std::size_t i = 0; i < audio->samples.size(); ++i) {
    const float v = audio->samples[i];
    if (v == 0.0f && i != 0) ++silent;
    else if (v != static_cast<float>(i)) ++misplaced;
  }
  EXPECT_EQ(misplaced, 0u);
  if (c.no_room) {
    // The file ends with the last buffer written before the refusals began.
    EXPECT_GE(audio->samples.size(), std::size_t{kRecordingRate});
    EXPECT_LE(audio->samples.size(), std::size_t{kRecordingRate} + 2048u);
    EXPECT_EQ(silent, 0u);
  } else {
    // The whole recording's time, the refused stretch silent (it ends on a buffer's edge).
    EXPECT_EQ(audio->samples.size(), total);
    EXPECT_GE(silent, std::size_t{kRecordingRate});
    EXPECT_LE(silent, std::size_t{kRecordingRate} + 2048u);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, WavWriteErrorTest,
                         ::testing::Values(Refusal{"DiskFull", ENOSPC, true}, Refusal{"QuotaExceeded", EDQUOT, true},
                                           Refusal{"FileTooLarge", EFBIG, true}, Refusal{"InputOutput", EIO, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::capture
