// WAV files of a recording: the writer of the 16 kHz mono 32-bit float tracks (the
// extensible header, 68 bytes) and a reader for those and for ordinary PCM and float WAV.
//
// The writer keeps the file readable while it grows: the header's lengths can be
// rewritten and the data synced at any time, so a crash costs only what came after the
// last refresh. The reader treats lengths that were never written (0, 0xFFFFFFFF) or
// that a crash left behind the samples on disk as "up to the end of the file"; a data
// chunk that says more than the file holds is read as far as it goes and reported.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::capture {

inline constexpr std::uint32_t kRecordingRate = 16000;
inline constexpr std::size_t kWavHeaderBytes = 68;

// The header of a recording file followed by `data_bytes` of samples; without a count
// (a file just created) both lengths are 0. Lengths that do not fit the header's 32-bit
// fields are written as 0xFFFFFFFF ("to the end of the file").
std::array<std::uint8_t, kWavHeaderBytes> recording_wav_header(std::optional<std::uint64_t> data_bytes);

// How a writer puts bytes into its file, with pwrite's contract: the bytes written, or -1
// with errno set. Files are written with ::pwrite; tests hand in one that fails.
using PositionalWrite = std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)>;

// Writes one recording file: 16 kHz, mono, 32-bit float, through an 8192-byte buffer.
// Move-only; destroying an open writer finalises it.
class WavWriter {
 public:
  // Creates the file (mode 0600) or empties an existing one, and writes the header with
  // both lengths 0. The error is the system's text, such as "No such file or directory".
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path,
                                                      PositionalWrite write = ::pwrite);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Appends samples. When a buffer flush fails, the error is returned. For want of room
  // the file ends with what reached it; for any other error the buffer's samples are
  // lost but keep their place (silence), so later samples stay at their time.
  std::expected<void, std::string> write(std::span<const float> samples);

  // Flushes the buffer and rewrites both lengths for what the file holds now.
  std::expected<void, std::string> refresh_header();
  // refresh_header(), then fdatasync.
  std::expected<void, std::string> sync();
  // Flushes, writes the final lengths, syncs and closes. Later calls do nothing.
  std::expected<void, std::string> finalize();

  // Samples that have reached the file (the buffer not included).
  std::uint64_t samples_in_file() const noexcept { return file_bytes_ / 4; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // Whether the system has refused a write or a sync for want of room (ENOSPC, EDQUOT,
  // EFBIG).
  bool out_of_space() const noexcept { return out_of_space_; }

 private:
  WavWriter(int fd, std::filesystem::path path, PositionalWrite write);
  std::expected<void, std::string> flush();
  // The error of a failed write or sync, noting a want of space.
  std::unexpected<std::string> failed(int err);
  void close_fd() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t file_bytes_ = 0;  // sample bytes written after the header
  PositionalWrite write_;
  bool out_of_space_ = false;
};

// Audio read from a WAV file: interleaved frames converted to float in [-1, 1] (integer
// formats) or as stored (float formats), with non-finite values replaced by 0.
struct WavAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool is_float = false;  // the stored samples: IEEE float, or integer PCM
  std::uint16_t bits_per_sample = 0;
  std::vector<float> samples;
  // Bytes the data chunk's length promises beyond the end of the file (a file cut short);
  // 0 for a whole file.
  std::uint64_t data_bytes_missing = 0;
};

// Reads PCM (8, 16, 24, 32 bit) and IEEE float (32, 64 bit) WAV, plain or extensible.
// A torn last frame is left out. Malformed files give an error text starting "wav: ".
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

// The frames averaged to one channel (the samples themselves when already mono).
std::vector<float> to_mono(const WavAudio& audio);

}  // namespace orvane::capture
