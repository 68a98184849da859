/*
 * Turns 16 kHz mono float samples into an Ogg Opus stream in memory and decodes such a file back
 * into samples. On the way out, samples become 16-bit frames, libopus makes one packet per frame,
 * and the page writer splits the packets into lacing values and emits checksummed pages. On the
 * way back, the reader verifies one page at a time, joins its lacing values into packets and hands
 * these to libopus. Writer and reader both carry packet state from page to page, so each instance
 * serves one stream, in order.
 */
#include "transcribe/ogg_opus.h"

#include <fcntl.h>
#include <unistd.h>

#include <opus.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "util/little_endian.h"
#include "util/os_error.h"

namespace orvane::transcribe {

namespace {

// The fixed part of a page header. Its last byte, at offset 26, gives the length of the lacing
// table that follows.
constexpr std::size_t kPageHeaderBytes = 27;
constexpr std::uint8_t kFlagContinued = 0x01;
constexpr std::uint8_t kFlagFirst = 0x02;
constexpr std::uint8_t kFlagLast = 0x04;
constexpr std::size_t kReadBufferBytes = 8192;
constexpr int kBitrate = 48000;
// Room for one encoded packet. A 20 ms packet at 48 kbit/s is about 120 bytes, so this leaves a
// wide margin.
constexpr opus_int32 kMaxPacketOut = 4000;
constexpr int kMaxDecodedSamples = 1920;  // 120 ms at 16 kHz, the longest Opus packet

// Numbers are little-endian: 0x80, 0x3E, 0, 0 reads as 0x00003E80, which is 16000.
constexpr std::array<std::uint8_t, 19> kOpusHead = {
    'O', 'p', 'u', 's', 'H', 'e', 'a', 'd',
    1,                       // version
    1,                       // channels
    0, 0,                    // pre-skip
    0x80, 0x3E, 0x00, 0x00,  // input sample rate 16000
    0, 0,                    // output gain
    0,                       // mapping family
};
// The vendor length must equal the number of letters after it, and the array size must follow: 8 +
// 4 + 6 + 4 = 22.
constexpr std::array<std::uint8_t, 22> kOpusTags = {
    'O', 'p', 'u', 's', 'T', 'a', 'g', 's',
    6, 0, 0, 0,  // vendor length
    'o', 'r', 'v', 'a', 'n', 'e',
    0, 0, 0, 0,  // user comment count
};

// Entry i is the effect of shifting byte i out of the top of the register, highest bit first. For
// i = 1 the bit reaches the top after seven shifts and the eighth applies the polynomial, so the
// entry is 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

using util::get_le32;
using util::put_le32;
using util::put_le64;

// Lets a unique_ptr release the libopus state on every return path of the encode.
struct EncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Clamped to [-1, 1] with NaN as silence, then scaled and truncated toward zero. The
// clamp comes first because converting a NaN or out-of-range float to an integer is
// undefined behaviour.
std::int16_t to_pcm16(float s) {
  const float x = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
  // x is already within [-1, 1], so -1 gives -32767 and 0.5 gives 16383 (16383.5 cut off).
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

}  // namespace

// OPUS_OK also ends up as "Unknown"; that text appears if a create call returns null without
// setting an error.
std::string opus_error_text(int code) {
  const char* name = "Unknown";
  switch (code) {
    case OPUS_BAD_ARG: name = "BadArgument"; break;
    case OPUS_BUFFER_TOO_SMALL: name = "BufferTooSmall"; break;
    case OPUS_INTERNAL_ERROR: name = "InternalError"; break;
    case OPUS_INVALID_PACKET: name = "InvalidPacket"; break;
    case OPUS_UNIMPLEMENTED: name = "Unimplemented"; break;
    case OPUS_INVALID_STATE: name = "InvalidState"; break;
    case OPUS_ALLOC_FAIL: name = "AllocFail"; break;
    default: break;
  }
  return std::string("Opus(") + name + ")";
}

// Works one byte at a time: the top byte of the register, XORed with the input byte, picks the
// table entry. For a page, the checksum field itself must be zero during the run; flush_page and
// read_page both see to that.
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (const std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// --- page writer ----------------------------------------------------------------------

std::expected<void, std::string> OggPageWriter::write_packet(std::span<const std::uint8_t> packet,
                                                             std::uint64_t granule, PacketEnd end) {
  if (ended_) return std::unexpected("the stream has already ended");
  try {
    // floor(n / 255) values of 255, then one below 255 (possibly 0).
    const std::size_t values = packet.size() / 255 + 1;
    // A value below 255 is what marks the end of a packet. 600 bytes give 255, 255, 90; exactly
    // 255 bytes give 255, 0, and without that 0 the reader would wait for more.
    const std::uint8_t* data = packet.data();
    for (std::size_t i = 0; i < values; ++i) {
      const bool final_value = i + 1 == values;
      const std::size_t len = final_value ? packet.size() % 255 : 255;
      lacing_[lacing_count_++] = static_cast<std::uint8_t>(len);
      body_.insert(body_.end(), data, data + len);
      data += len;
      // Set only once the packet is complete, so a page filled by the middle of a long packet
      // keeps kNoGranule, or the position of an earlier packet that ended on it.
      if (final_value) granule_ = granule;
      // lacing_ has room for 255 values, so the page has to go out before the next one is stored.
      if (lacing_count_ == 255) {
        flush_page(final_value && end == PacketEnd::stream);
        // Must come after flush_page, which resets the flag. It is true only when the packet still
        // has values to write.
        continued_ = !final_value;
      }
    }
    // The count is 0 when the packet's final value has just filled a page. That page is already
    // out, with the end-of-stream flag if due, and another one would be empty.
    if (end != PacketEnd::none && lacing_count_ > 0) flush_page(end == PacketEnd::stream);
    if (end == PacketEnd::stream) ended_ = true;
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory");
  }
  return {};
}

// Appends one page to out_ from the collected lacing values and body, then resets the per-page
// state. out_ keeps growing until take() hands it over.
void OggPageWriter::flush_page(bool last) {
  const std::size_t at = out_.size();
  out_.resize(at + kPageHeaderBytes + lacing_count_ + body_.size());
  std::uint8_t* p = out_.data() + at;
  std::memcpy(p, "OggS", 4);
  p[4] = 0;
  p[5] = static_cast<std::uint8_t>((continued_ ? kFlagContinued : 0) | (sequence_ == 0 ? kFlagFirst : 0) |
                                   (last ? kFlagLast : 0));
  put_le64(p + 6, granule_);
  put_le32(p + 14, kOggSerial);
  put_le32(p + 18, sequence_);
  // The checksum covers the whole page with this field as zero, so it is computed last and written
  // over the zeros.
  put_le32(p + 22, 0);
  p[26] = static_cast<std::uint8_t>(lacing_count_);
  std::memcpy(p + kPageHeaderBytes, lacing_, lacing_count_);
  // The body is empty when a page holds only zero lacing values; data() may then be null, which
  // memcpy must not be given.
  if (!body_.empty()) std::memcpy(p + kPageHeaderBytes + lacing_count_, body_.data(), body_.size());
  put_le32(p + 22, ogg_crc32(std::span<const std::uint8_t>(p, out_.size() - at)));

  ++sequence_;
  lacing_count_ = 0;
  body_.clear();
  granule_ = kNoGranule;
  continued_ = false;
}

// --- packet reader --------------------------------------------------------------------

OggPacketReader::OggPacketReader(int fd, std::size_t max_packet_bytes)
    : fd_(fd), max_packet_bytes_(max_packet_bytes), buffer_(kReadBufferBytes) {}

std::expected<OggPacketReader, std::string> OggPacketReader::open(const std::filesystem::path& path,
                                                                  std::size_t max_packet_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error_text(errno));
  return OggPacketReader(fd, max_packet_bytes);
}

// Serves bytes from buffer_ and refills it only when it is used up, looping because one system
// read may return less than asked. A short count therefore means the end of the file, and the
// callers compare it with what they needed.
std::expected<std::size_t, OggReadError> OggPacketReader::read(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (buffer_at_ == buffer_len_) {
      ssize_t n;
      // A read interrupted by a signal has moved no data and is simply repeated.
      do {
        n = ::read(fd_.fd, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::unexpected(OggReadError{OggReadError::Kind::io, "read failed: " + util::os_error_text(errno)});
      if (n == 0) break;
      buffer_at_ = 0;
      buffer_len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size - done, buffer_len_ - buffer_at_);
    std::memcpy(out + done, buffer_.data() + buffer_at_, take);
    buffer_at_ += take;
    done += take;
  }
  return done;
}

// Reads in three steps because each part gives the length of the next: the fixed header has the
// segment count, and the lacing table adds up to the body size. Only a file that ends exactly
// before a page counts as a clean end.
std::expected<bool, OggReadError> OggPacketReader::read_page() {
  auto damaged = [this](const std::string& what) {
    // file_offset_ advances only after a page has passed every check, so the text names the start
    // of the page at fault.
    return std::unexpected(OggReadError{OggReadError::Kind::damaged,
                                        what + " at byte " + std::to_string(file_offset_)});
  };
  // Overwrites the page before; next() calls this only after copying all of that page's lacing
  // values into packet_.
  page_.resize(kPageHeaderBytes);
  auto got = read(page_.data(), kPageHeaderBytes);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return false;
  if (*got < kPageHeaderBytes) return damaged("file ends inside the page");
  if (std::memcmp(page_.data(), "OggS", 4) != 0) return damaged("no Ogg page");
  if (page_[4] != 0) return damaged("unsupported Ogg version " + std::to_string(page_[4]));

  const std::size_t segments = page_[26];
  page_.resize(kPageHeaderBytes + segments);
  got = read(page_.data() + kPageHeaderBytes, segments);
  if (!got) return std::unexpected(got.error());
  if (*got < segments) return damaged("file ends inside the page");
  // At most 255 values of 255, so a body never exceeds 65025 bytes, whatever the file says.
  std::size_t body = 0;
  for (std::size_t i = 0; i < segments; ++i) body += page_[kPageHeaderBytes + i];
  page_.resize(kPageHeaderBytes + segments + body);
  got = read(page_.data() + kPageHeaderBytes + segments, body);
  if (!got) return std::unexpected(got.error());
  if (*got < body) return damaged("file ends inside the page");

  // Saved before the field is zeroed, since the checksum was made over a zero field.
  const std::uint32_t stored_crc = get_le32(page_.data() + 22);
  put_le32(page_.data() + 22, 0);
  if (ogg_crc32(page_) != stored_crc) return damaged("checksum mismatch on the page");

  const std::uint8_t flags = page_[5];
  const std::uint32_t sequence = get_le32(page_.data() + 18);
  // A new stream (first-page flag) starts its own count; otherwise no page may be missing.
  if (!(flags & kFlagFirst) && last_sequence_ && sequence != *last_sequence_ + 1)
    return damaged("page " + std::to_string(sequence) + " follows page " + std::to_string(*last_sequence_) +
                   " (a page is missing)");
  // in_packet_ is still true here if the last lacing value of the page before was 255. The flag
  // has to agree, or pieces of different packets would be joined.
  const bool continued = flags & kFlagContinued;
  if (continued && !in_packet_) return damaged("page continues a packet that no page began");
  if (!continued && in_packet_) return damaged("page does not continue the packet of the page before");

  // Reader state changes only from here on, once every check has passed.
  last_sequence_ = sequence;
  saw_end_ = flags & kFlagLast;
  lacing_count_ = segments;
  lacing_at_ = 0;
  body_at_ = kPageHeaderBytes + segments;
  file_offset_ += page_.size();
  return true;
}

// Uses up the lacing values of the current page and loads the next one when they run out. A packet
// that spans pages grows in packet_ across the rounds, and a page without segments is passed over.
std::expected<std::optional<std::vector<std::uint8_t>>, OggReadError> OggPacketReader::next() {
  for (;;) {
    while (lacing_at_ < lacing_count_) {
      const std::size_t len = page_[kPageHeaderBytes + lacing_at_++];
      // Tested before copying, so packet_ stays below the limit. The limit itself is excluded:
      // with 1000, a packet of 999 bytes passes and one of 1000 fails.
      if (packet_.size() + len >= max_packet_bytes_)
        return std::unexpected(OggReadError{OggReadError::Kind::packet_too_large, "PacketTooLarge"});
      packet_.insert(packet_.end(), page_.begin() + static_cast<std::ptrdiff_t>(body_at_),
                     page_.begin() + static_cast<std::ptrdiff_t>(body_at_ + len));
      body_at_ += len;
      if (len < 255) {
        in_packet_ = false;
        std::vector<std::uint8_t> out;
        // The swap hands the packet over and leaves packet_ empty for the next one.
        out.swap(packet_);
        return out;
      }
      in_packet_ = true;
    }
    auto more = read_page();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // Whole pages can still stop in mid-packet, when the last lacing value was 255.
      if (in_packet_)
        return std::unexpected(OggReadError{OggReadError::Kind::damaged, "file ends inside a packet"});
      return std::nullopt;
    }
  }
}

// --- encoder and decoder ----------------------------------------------------------------

// How often an encode looks whether it is to give up.
constexpr std::size_t kFramesPerSecond = kOpusSampleRate / kOpusFrameSamples;

std::expected<std::vector<std::uint8_t>, std::string> encode_ogg_opus(std::span<const float> samples,
                                                                      std::stop_token stop) {
  // Without samples there would be no frame to carry the end-of-stream flag.
  if (samples.empty()) return std::unexpected("PCM chunk is empty");
  try {
    // Rounds up: 16100 samples make 51 frames, or 16320 values. The last 220 keep the zeros pcm is
    // filled with.
    const std::size_t frames = (samples.size() + kOpusFrameSamples - 1) / kOpusFrameSamples;
    std::vector<opus_int16> pcm(frames * kOpusFrameSamples, 0);
    std::transform(samples.begin(), samples.end(), pcm.begin(), to_pcm16);

    int err = OPUS_OK;
    std::unique_ptr<OpusEncoder, EncoderFree> encoder(
        opus_encoder_create(static_cast<opus_int32>(kOpusSampleRate), 1, OPUS_APPLICATION_VOIP, &err));
    if (err != OPUS_OK || !encoder) return std::unexpected("Opus encoder init: " + opus_error_text(err));
    if (const int rc = opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate)); rc != OPUS_OK)
      return std::unexpected("set_bitrate: " + opus_error_text(rc));

    OggPageWriter writer;
    // About 120 bytes a packet at 48 kbit/s, plus a page header per 255 packets.
    writer.reserve(frames * 128 + (frames / 255 + 3) * (kPageHeaderBytes + 255) + 128);
    // Both header packets must come before any audio, because decode_archive skips the first two
    // packets by position.
    if (auto ok = writer.write_packet(kOpusHead, 0, PacketEnd::page); !ok)
      return std::unexpected("ogg OpusHead: " + ok.error());
    if (auto ok = writer.write_packet(kOpusTags, 0, PacketEnd::page); !ok)
      return std::unexpected("ogg OpusTags: " + ok.error());

    std::array<std::uint8_t, kMaxPacketOut> packet{};
    for (std::size_t f = 0; f < frames; ++f) {
      // Looks at frames 0, 50, 100 and so on, so a stop requested beforehand ends the call before
      // anything is encoded.
      if (f % kFramesPerSecond == 0 && stop.stop_requested()) return std::unexpected(std::string("encode: given up"));
      const opus_int32 n = opus_encode(encoder.get(), pcm.data() + f * kOpusFrameSamples,
                                       static_cast<int>(kOpusFrameSamples), packet.data(), kMaxPacketOut);
      if (n < 0) return std::unexpected("encode: " + opus_error_text(n));
      const PacketEnd end = f + 1 == frames ? PacketEnd::stream : PacketEnd::none;
      // The granule is the position after this frame in 16 kHz samples: 320 for the first frame,
      // 16000 for the fiftieth.
      if (auto ok = writer.write_packet(std::span(packet.data(), static_cast<std::size_t>(n)),
                                        (f + 1) * kOpusFrameSamples, end);
          !ok)
        return std::unexpected("ogg write: " + ok.error());
    }
    return writer.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected("encode: out of memory");
  }
}

// Gathers the whole recording in memory and returns it only if every page and packet was good;
// samples decoded before an error are dropped.
std::expected<std::vector<float>, std::string> decode_archive(const std::filesystem::path& path) {
  auto reader = OggPacketReader::open(path);
  if (!reader) return std::unexpected("archive open: " + reader.error());

  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder(
      opus_decoder_create(static_cast<opus_int32>(kOpusSampleRate), 1, &err));
  if (err != OPUS_OK || !decoder) return std::unexpected("Opus decoder init: " + opus_error_text(err));

  try {
    std::vector<float> samples;
    std::array<float, kMaxDecodedSamples> frame{};
    for (std::size_t index = 0;; ++index) {
      auto packet = reader->next();
      if (!packet) {
        if (packet.error().kind == OggReadError::Kind::packet_too_large)
          return std::unexpected("opus packet: PacketTooLarge");
        return std::unexpected("ogg read: " + packet.error().text);
      }
      if (!*packet) break;
      if (index < 2) continue;  // the identification and comment headers
      const std::vector<std::uint8_t>& data = **packet;
      // libopus takes an empty packet for a lost one and would fill in invented audio, so it is
      // refused here.
      if (data.empty()) return std::unexpected("opus packet: EmptyPacket");
      const int n = opus_decode_float(decoder.get(), data.data(), static_cast<opus_int32>(data.size()), frame.data(),
                                      kMaxDecodedSamples, 0);
      // A result that is not negative is the number of samples decoded, and only that part of
      // frame is valid.
      if (n < 0) return std::unexpected("opus decode: " + opus_error_text(n));
      samples.insert(samples.end(), frame.begin(), frame.begin() + n);
    }
    if (samples.empty()) return std::unexpected("archive decoded to empty PCM");
    // A file cut between two pages reads without error up to here; only the missing end-of-stream
    // flag gives it away.
    if (!reader->saw_stream_end()) return std::unexpected("ogg read: the file ends before the stream's last page");
    return samples;
  } catch (const std::bad_alloc&) {
    return std::unexpected("opus decode: out of memory");
  }
}

}  // namespace orvane::transcribe
