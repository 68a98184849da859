#include "capture/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "util/fd.h"
#include "util/little_endian.h"
#include "util/os_error.h"

namespace orvane::capture {

static_assert(std::endian::native == std::endian::little, "samples are stored in host order");

namespace {

constexpr std::size_t kBufferBytes = 8192;
constexpr std::uint32_t kUnknownLength = 0xFFFFFFFF;

// Sub-format GUID of IEEE float samples, 00000003-0000-0010-8000-00AA00389B71, as stored.
constexpr std::array<std::uint8_t, 16> kFloatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

using util::get_le16;
using util::get_le32;
using util::put_le16;
using util::put_le32;

// Writes all of `data` at `offset`; false with errno set when the system refuses. `done`
// tells how much reached the file.
bool pwrite_all(const PositionalWrite& write, int fd, const std::uint8_t* data, std::size_t size,
                std::uint64_t offset, std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using util::Fd;

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> recording_wav_header(std::optional<std::uint64_t> data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::uint8_t* p = h.data();
  std::uint32_t riff_len = 0;
  std::uint32_t data_len = 0;
  if (data_bytes) {
    const bool fits = *data_bytes <= kUnknownLength - (kWavHeaderBytes - 8);
    data_len = fits ? static_cast<std::uint32_t>(*data_bytes) : kUnknownLength;
    riff_len = fits ? static_cast<std::uint32_t>(*data_bytes + kWavHeaderBytes - 8) : kUnknownLength;
  }
  std::memcpy(p + 0, "RIFF", 4);
  put_le32(p + 4, riff_len);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_le32(p + 16, 40);
  put_le16(p + 20, 0xFFFE);
  put_le16(p + 22, 1);
  put_le32(p + 24, kRecordingRate);
  put_le32(p + 28, kRecordingRate * 4);
  put_le16(p + 32, 4);
  put_le16(p + 34, 32);
  put_le16(p + 36, 22);
  put_le16(p + 38, 32);
  put_le32(p + 40, 1);
  std::memcpy(p + 44, kFloatGuid.data(), kFloatGuid.size());
  std::memcpy(p + 60, "data", 4);
  put_le32(p + 64, data_len);
  return h;
}

// --- writer -------------------------------------------------------------------------

WavWriter::WavWriter(int fd, std::filesystem::path path, PositionalWrite write)
    : fd_(fd), path_(std::move(path)), write_(std::move(write)) {
  buffer_.reserve(kBufferBytes);
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      file_bytes_(other.file_bytes_),
      write_(std::move(other.write_)),
      out_of_space_(other.out_of_space_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    (void)finalize();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    file_bytes_ = other.file_bytes_;
    write_ = std::move(other.write_);
    out_of_space_ = other.out_of_space_;
  }
  return *this;
}

WavWriter::~WavWriter() { (void)finalize(); }

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, PositionalWrite write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::error_message(errno));
  WavWriter writer(fd, path, std::move(write));
  const auto header = recording_wav_header(std::nullopt);
  std::size_t done = 0;
  if (!pwrite_all(writer.write_, fd, header.data(), header.size(), 0, done)) {
    const int err = errno;
    writer.close_fd();
    return std::unexpected(util::error_message(err));
  }
  return writer;
}

std::expected<void, std::string> WavWriter::write(std::span<const float> samples) {
  if (fd_ < 0) return std::unexpected("wav: file is closed");
  std::expected<void, std::string> result;
  while (!samples.empty()) {
    const std::size_t room = (kBufferBytes - buffer_.size()) / 4;
    const std::size_t n = std::min(room, samples.size());
    const std::size_t at = buffer_.size();
    buffer_.resize(at + n * 4);
    std::memcpy(buffer_.data() + at, samples.data(), n * 4);
    samples = samples.subspan(n);
    if (buffer_.size() + 4 > kBufferBytes) {
      auto flushed = flush();
      if (!flushed && result) result = std::move(flushed);
    }
  }
  return result;
}

std::expected<void, std::string> WavWriter::flush() {
  if (buffer_.empty()) return {};
  std::size_t done = 0;
  const bool ok = pwrite_all(write_, fd_, buffer_.data(), buffer_.size(), kWavHeaderBytes + file_bytes_, done);
  const int err = errno;
  if (ok) {
    file_bytes_ += done;
    buffer_.clear();
    return {};
  }
  auto error = failed(err);
  if (out_of_space_) {
    // Nothing more is written: the file ends with its last whole sample.
    file_bytes_ += done / 4 * 4;
  } else {
    // The samples are lost but not their time: the next ones go where they belong, and
    // the stretch between reads as silence.
    file_bytes_ += buffer_.size();
    (void)::ftruncate(fd_, static_cast<off_t>(kWavHeaderBytes + file_bytes_));
  }
  buffer_.clear();
  return error;
}

std::expected<void, std::string> WavWriter::refresh_header() {
  if (fd_ < 0) return std::unexpected("wav: file is closed");
  auto flushed = flush();
  const auto header = recording_wav_header(file_bytes_);
  std::size_t done = 0;
  if (!pwrite_all(write_, fd_, header.data(), header.size(), 0, done)) return failed(errno);
  // A failed flush dropped samples, but the header now matches what the file holds.
  return flushed;
}

std::expected<void, std::string> WavWriter::sync() {
  auto refreshed = refresh_header();
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) {
    auto synced = failed(errno);
    if (refreshed) return synced;
  }
  return refreshed;
}

std::unexpected<std::string> WavWriter::failed(int err) {
  // A full disk, a used-up quota and a file at its size limit all mean no room.
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) out_of_space_ = true;
  return std::unexpected(util::error_message(err));
}

std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return {};
  auto synced = sync();
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && synced) return std::unexpected(util::error_message(errno));
  return synced;
}

void WavWriter::close_fd() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// --- reader -------------------------------------------------------------------------

namespace {

enum class SampleKind { pcm, ieee_float };

struct Format {
  SampleKind kind = SampleKind::pcm;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
};

std::expected<Format, std::string> parse_fmt(const std::uint8_t* p, std::uint32_t size) {
  if (size < 16) return std::unexpected("wav: fmt chunk too short");
  Format f;
  std::uint16_t tag = get_le16(p);
  f.channels = get_le16(p + 2);
  f.rate = get_le32(p + 4);
  f.block_align = get_le16(p + 12);
  f.bits = get_le16(p + 14);
  if (tag == 0xFFFE) {
    if (size < 40 || get_le16(p + 16) < 22) return std::unexpected("wav: extensible fmt chunk too short");
    // The sub-format GUID carries the real tag in its first two bytes; the rest is fixed.
    if (!std::equal(kFloatGuid.begin() + 2, kFloatGuid.end(), p + 24 + 2))
      return std::unexpected("wav: unsupported sub-format");
    tag = get_le16(p + 24);
  }
  if (tag == 1) {
    f.kind = SampleKind::pcm;
    if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32)
      return std::unexpected("wav: unsupported PCM sample size " + std::to_string(f.bits) + " bits");
  } else if (tag == 3) {
    f.kind = SampleKind::ieee_float;
    if (f.bits != 32 && f.bits != 64)
      return std::unexpected("wav: unsupported float sample size " + std::to_string(f.bits) + " bits");
  } else {
    return std::unexpected("wav: unsupported format tag " + std::to_string(tag));
  }
  if (f.channels == 0) return std::unexpected("wav: zero channels");
  if (f.rate == 0) return std::unexpected("wav: zero sample rate");
  if (f.block_align != std::uint32_t(f.channels) * (f.bits / 8))
    return std::unexpected("wav: block align " + std::to_string(f.block_align) + " does not match " +
                           std::to_string(f.channels) + " channels of " + std::to_string(f.bits) + " bits");
  return f;
}

float convert(const std::uint8_t* p, const Format& f) {
  float v = 0.0f;
  if (f.kind == SampleKind::ieee_float) {
    if (f.bits == 32) {
      std::memcpy(&v, p, 4);
    } else {
      double d;
      std::memcpy(&d, p, 8);
      v = static_cast<float>(d);
    }
    return std::isfinite(v) ? v : 0.0f;
  }
  switch (f.bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16: return static_cast<std::int16_t>(get_le16(p)) / 32768.0f;
    case 24: {
      const std::uint32_t u = std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 24;
      return static_cast<float>(static_cast<std::int32_t>(u) >> 8) / 8388608.0f;
    }
    default: return static_cast<float>(static_cast<std::int32_t>(get_le32(p))) / 2147483648.0f;
  }
}

// Whether the bytes from `from` to the end of the file are a chain of whole chunks, each
// with a printable four-character id: what follows the data chunk of a well-formed file
// (a LIST or id3 chunk). Float samples almost never look like that. More than a few
// chunks there is not a file any program writes.
bool chunks_fill_the_rest(int fd, std::uint64_t from, std::uint64_t file_size) {
  std::uint64_t at = from;
  for (int chunks = 0; at + 8 <= file_size; ++chunks) {
    if (chunks == 64) return false;
    std::uint8_t head[8];
    if (!read_at(fd, head, 8, at)) return false;
    for (int i = 0; i < 4; ++i)
      if (head[i] < 0x20 || head[i] > 0x7E) return false;
    const std::uint32_t size = get_le32(head + 4);
    at += 8 + std::uint64_t{size} + (size & 1);
  }
  // The last chunk may lack its pad byte.
  return at == file_size || (at == file_size + 1);
}

// A recording's header is rewritten only now and then, so after a crash its lengths may
// end before the samples do. Such a header says the RIFF chunk ends where the data chunk
// ends; and the bytes after it are samples, not chunks. A file whose RIFF length covers
// more, or whose later bytes are chunks, is taken at its word.
bool header_is_stale(int fd, std::uint64_t riff_end, std::uint64_t data_end, std::uint64_t file_size) {
  return riff_end <= data_end && !chunks_fill_the_rest(fd, data_end, file_size);
}

}  // namespace

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::unexpected("wav: cannot open " + path.string() + ": " + util::error_message(errno));
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return std::unexpected("wav: cannot read " + path.string() + ": " + util::error_message(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("wav: " + path.string() + " is not a regular file");
  const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t riff[12];
  if (file_size < 12 || !read_at(file.fd, riff, 12, 0) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected("wav: not a RIFF/WAVE file");
  }

  // Walk the chunks. The RIFF length is not trusted (a file whose header was never
  // finalised says 0); the file's own size bounds everything.
  const std::uint64_t riff_end = 8 + std::uint64_t{get_le32(riff + 4)};
  std::optional<Format> format;
  std::uint64_t data_at = 0;
  std::uint64_t data_len = 0;
  std::uint64_t data_missing = 0;
  bool have_data = false;
  std::uint64_t at = 12;
  while (at + 8 <= file_size) {
    std::uint8_t head[8];
    if (!read_at(file.fd, head, 8, at)) return std::unexpected("wav: read error: " + util::error_message(errno));
    const std::uint32_t size = get_le32(head + 4);
    const std::uint64_t body = at + 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (body + size > file_size) return std::unexpected("wav: truncated fmt chunk");
      std::uint8_t fmt[40] = {};
      const std::uint32_t take = std::min<std::uint32_t>(size, sizeof fmt);
      if (!read_at(file.fd, fmt, take, body)) return std::unexpected("wav: read error: " + util::error_message(errno));
      auto parsed = parse_fmt(fmt, size);
      if (!parsed) return std::unexpected(parsed.error());
      format = *parsed;
    } else if (std::memcmp(head, "data", 4) == 0 && !have_data) {
      have_data = true;
      data_at = body;
      const std::uint64_t on_disk = file_size - body;
      if (size == 0 || size == kUnknownLength) {
        // Never finalised: the data runs to the end of the file.
        data_len = on_disk;
        break;
      }
      if (size > on_disk) {
        // The file ends before the data does: read what is there, and say so.
        data_len = on_disk;
        data_missing = size - on_disk;
        break;
      }
      data_len = size;
      if (size < on_disk && header_is_stale(file.fd, riff_end, body + size + (size & 1), file_size)) {
        data_len = on_disk;
        break;
      }
      if (format) break;
    }
    at = body + size + (size & 1);
  }
  if (!format) return std::unexpected("wav: no fmt chunk");
  if (!have_data) return std::unexpected("wav: no data chunk");

  const std::size_t frame = format->block_align;
  const std::uint64_t frames = data_len / frame;
  const std::size_t sample_bytes = format->bits / 8;
  WavAudio audio;
  audio.sample_rate = format->rate;
  audio.channels = format->channels;
  audio.is_float = format->kind == SampleKind::ieee_float;
  audio.bits_per_sample = format->bits;
  audio.data_bytes_missing = data_missing;
  audio.samples.resize(static_cast<std::size_t>(frames * format->channels));

  // Convert in blocks of whole frames, so that large files are not held twice.
  const std::size_t block_frames = std::max<std::size_t>(1, 65536 / frame);
  std::vector<std::uint8_t> raw(block_frames * frame);
  std::size_t out = 0;
  for (std::uint64_t done = 0; done < frames;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, frames - done));
    if (!read_at(file.fd, raw.data(), n * frame, data_at + done * frame))
      return std::unexpected("wav: read error: " + util::error_message(errno));
    for (std::size_t i = 0; i < n * format->channels; ++i) audio.samples[out++] = convert(raw.data() + i * sample_bytes, *format);
    done += n;
  }
  return audio;
}

std::vector<float> to_mono(const WavAudio& audio) {
  if (audio.channels <= 1) return audio.samples;
  const std::size_t c = audio.channels;
  std::vector<float> mono(audio.samples.size() / c);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += audio.samples[i * c + ch];
    mono[i] = sum / static_cast<float>(c);
  }
  return mono;
}

}  // namespace orvane::capture
