// Ogg Opus streams of 16 kHz mono audio: the encoder that makes every cloud upload and
// every archive file, and the decoder that reads archive files back.
//
// The layout is fixed because the backend and our own archive reader depend on it, and it
// departs from the usual Ogg Opus practice: granule positions count 16 kHz samples (320 per
// 20 ms packet), the pre-skip is 0 and no end trimming is signalled. Standard tools such as
// opusdec refuse these files; decode_archive reads them.
//
// Pages are written by hand (not with libogg) so that each one is exactly as fixed: a page
// is cut only when its lacing table is full or a packet ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace orvane::transcribe {

inline constexpr std::uint32_t kOpusSampleRate = 16000;
inline constexpr std::size_t kOpusFrameSamples = 320;  // 20 ms
inline constexpr std::uint32_t kOggSerial = 0x12345678;
inline constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};  // a page on which no packet ends

// A failed libopus call as text: "Opus(BadArgument)", ..., "Opus(Unknown)".
std::string opus_error_text(int code);

// The Ogg page checksum: CRC-32, polynomial 0x04C11DB7, initial value 0, no reflection,
// no final inversion.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes);

// How a packet relates to the page it lands on.
enum class PacketEnd {
  none,    // more packets may follow on the same page
  page,    // the page is written out after this packet (the header packets)
  stream,  // the last packet: its page is written with the end-of-stream flag
};

// Writes the pages of one logical stream (serial kOggSerial) into memory. A page is
// written as soon as its lacing table holds 255 values, or when a packet ends it; a packet
// that does not fit continues on the next page, which carries the continuation flag.
class OggPageWriter {
 public:
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Appends one packet ending at `granule`. Fails only after the stream has ended or when
  // memory runs out.
  std::expected<void, std::string> write_packet(std::span<const std::uint8_t> packet, std::uint64_t granule,
                                                PacketEnd end);

  // The pages written so far, handed over.
  std::vector<std::uint8_t> take() noexcept { return std::move(out_); }

 private:
  void flush_page(bool last);

  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> body_;
  std::uint8_t lacing_[255] = {};
  std::size_t lacing_count_ = 0;
  std::uint64_t granule_ = kNoGranule;
  bool continued_ = false;
  bool ended_ = false;
  std::uint32_t sequence_ = 0;
};

// An error of OggPacketReader: damaged or cut-short data, a failed read, or a packet
// beyond the reader's size limit.
struct OggReadError {
  enum class Kind { io, damaged, packet_too_large };
  Kind kind = Kind::damaged;
  std::string text;
};

// Reads the packets of an Ogg file in order through an 8 KiB buffer. Every page's capture
// pattern, version and checksum are verified, the page sequence must not skip a page, and
// continuation flags must match the packets they continue; anything else is an error, never
// a guess. Serial numbers and granule positions are not used.
class OggPacketReader {
 public:
  static constexpr std::size_t kMaxPacketBytes = std::size_t{1} << 31;

  // Opens the file; the error is the system's text.
  static std::expected<OggPacketReader, std::string> open(const std::filesystem::path& path,
                                                          std::size_t max_packet_bytes = kMaxPacketBytes);

  // The next packet, or nullopt when the file ends cleanly after a whole page.
  std::expected<std::optional<std::vector<std::uint8_t>>, OggReadError> next();

  // Whether the last page read carried the end-of-stream flag (a file cut at a page
  // boundary lacks it).
  bool saw_stream_end() const noexcept { return saw_end_; }

 private:
  OggPacketReader(int fd, std::size_t max_packet_bytes);
  // Reads up to `size` bytes; the count read, smaller only at the end of the file.
  std::expected<std::size_t, OggReadError> read(std::uint8_t* out, std::size_t size);
  // Reads and checks the next page; false at a clean end of file.
  std::expected<bool, OggReadError> read_page();

  util::Fd fd_;
  std::size_t max_packet_bytes_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_at_ = 0;
  std::size_t buffer_len_ = 0;
  std::uint64_t file_offset_ = 0;  // bytes consumed by pages so far

  std::vector<std::uint8_t> page_;  // header, lacing table and body of the current page
  std::size_t lacing_count_ = 0;
  std::size_t lacing_at_ = 0;
  std::size_t body_at_ = 0;
  std::optional<std::uint32_t> last_sequence_;
  std::vector<std::uint8_t> packet_;  // the packet being assembled
  bool in_packet_ = false;            // the last lacing value read was 255
  bool saw_end_ = false;
};

// Encodes 16 kHz mono samples into one complete Ogg Opus stream in memory: libopus VOIP at
// 48 kbit/s, one packet per 320-sample frame, the last frame filled up with zeros. Samples
// are clamped to [-1, 1] (NaN counts as 0) before conversion to 16 bits. Once `stop` is
// requested it gives up within a second of audio ("encode: given up").
std::expected<std::vector<std::uint8_t>, std::string> encode_ogg_opus(std::span<const float> samples,
                                                                      std::stop_token stop = {});

// Decodes an archive file written by encode_ogg_opus back into 16 kHz mono samples
// (320 per packet, no pre-skip). A damaged, cut-short or empty file is an error.
std::expected<std::vector<float>, std::string> decode_archive(const std::filesystem::path& path);

}  // namespace orvane::transcribe
