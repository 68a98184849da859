// The Ogg Opus stream: its fixed header pages byte for byte, the page layout and granule
// positions (checked through libogg, which verifies every page's checksum on its own), the
// clamping of samples, a speech round trip, and the decoder's refusal of damaged files.

#include "transcribe/ogg_opus.h"

#include <ogg/ogg.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/wav.h"
#include "support/fixture_files.h"
#include "support/test_dir.h"

namespace orvane::transcribe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Page 0 and page 1 exactly as every stream begins, checksums included.
const Bytes kPage0 = {0x4F, 0x67, 0x67, 0x53, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56,
                      0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xE0, 0xAF, 0x94, 0x01, 0x13, 0x4F, 0x70, 0x75, 0x73,
                      0x48, 0x65, 0x61, 0x64, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kPage1 = {0x4F, 0x67, 0x67, 0x53, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56,
                      0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0xA4, 0xAF, 0x66, 0x71, 0x01, 0x16, 0x4F, 0x70, 0x75, 0x73,
                      0x54, 0x61, 0x67, 0x73, 0x06, 0x00, 0x00, 0x00, 0x6F, 0x72, 0x76, 0x61, 0x6E, 0x65, 0x00, 0x00,
                      0x00, 0x00};

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Byte offsets at which the pages of a well-formed stream end.
std::vector<std::size_t> page_ends(const Bytes& stream) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at + 27 <= stream.size();) {
    const std::size_t segs = stream[at + 26];
    std::size_t body = 0;
    for (std::size_t i = 0; i < segs; ++i) body += stream[at + 27 + i];
    at += 27 + segs + body;
    ends.push_back(at);
  }
  return ends;
}

// 11 s of real speech, looped and faded in level to `n` samples.
std::vector<float> speech(std::size_t n) {
  static const std::vector<float> jfk = [] {
    auto audio = capture::read_wav(test::FixtureFile{"jfk.wav"});
    return audio ? capture::to_mono(*audio) : std::vector<float>{};
  }();
  std::vector<float> out(n);
  if (jfk.empty()) return out;
  for (std::size_t i = 0; i < n; ++i) out[i] = jfk[i % jfk.size()] * (0.6f + 0.4f * static_cast<float>(i / jfk.size() % 2));
  return out;
}

Bytes encode(const std::vector<float>& samples) {
  auto stream = encode_ogg_opus(samples);
  EXPECT_TRUE(stream) << stream.error();
  return stream ? *stream : Bytes{};
}

struct Page {
  int flags = 0;  // continued | first | last, as in the header
  std::int64_t granule = 0;
  std::uint32_t serial = 0;
  long sequence = 0;
  int segments = 0;
  int packets_ending = 0;
};

struct Parsed {
  std::vector<Page> pages;
  std::vector<Bytes> packets;
  bool clean = true;  // no skipped bytes, nothing left over
};

// Reads a stream with libogg, an implementation independent of ours.
Parsed parse_with_libogg(const Bytes& stream) {
  Parsed parsed;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
  std::copy(stream.begin(), stream.end(), buffer);
  ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
  ogg_stream_state os;
  bool have_stream = false;
  ogg_page page;
  for (;;) {
    const int rc = ogg_sync_pageout(&sync, &page);
    if (rc == 0) break;
    if (rc < 0) {
      parsed.clean = false;
      continue;
    }
    if (!have_stream) {
      ogg_stream_init(&os, ogg_page_serialno(&page));
      have_stream = true;
    }
    Page p;
    p.flags = page.header[5];
    p.granule = ogg_page_granulepos(&page);
    p.serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    p.sequence = ogg_page_pageno(&page);
    p.segments = page.header[26];
    p.packets_ending = ogg_page_packets(&page);
    parsed.pages.push_back(p);
    if (ogg_stream_pagein(&os, &page) != 0) parsed.clean = false;
    ogg_packet packet;
    int got;
    while ((got = ogg_stream_packetout(&os, &packet)) != 0) {
      if (got < 0) {
        parsed.clean = false;
        continue;
      }
      parsed.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
    }
  }
  if (sync.fill != sync.returned) parsed.clean = false;
  if (have_stream) ogg_stream_clear(&os);
  ogg_sync_clear(&sync);
  return parsed;
}

TEST(OggOpusEncode, EveryStreamBeginsWithTheFixedHeaderPages) {
  const Bytes stream = encode(speech(1));
  ASSERT_GT(stream.size(), kPage0.size() + kPage1.size());
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 47), kPage0);
  EXPECT_EQ(Bytes(stream.begin() + 47, stream.begin() + 97), kPage1);
}

TEST(OggOpusEncode, RefusesAnEmptyChunk) {
  auto stream = encode_ogg_opus({});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "PCM chunk is empty");
}

// One packet per 320 samples, 255 packets to a full page, granules in 16 kHz samples.
TEST(OggOpusEncode, PagesAndGranulesFollowTheSampleCount) {
  struct Case {
    std::size_t samples;
    std::size_t packets;
    std::size_t audio_pages;
  };
  const Case cases[] = {
      {1, 1, 1},         {319, 1, 1},         {320, 1, 1},          {321, 2, 1},      {16000, 50, 1},
      {320 * 255, 255, 1},  // the last packet fills its page exactly
      {320 * 255 + 1, 256, 2}, {960000, 3000, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("samples " + std::to_string(c.samples));
    const Parsed parsed = parse_with_libogg(encode(speech(c.samples)));
    ASSERT_TRUE(parsed.clean);
    ASSERT_EQ(parsed.pages.size(), 2 + c.audio_pages);
    ASSERT_EQ(parsed.packets.size(), 2 + c.packets);
    EXPECT_EQ(parsed.packets[0].size(), 19u);
    EXPECT_EQ(parsed.packets[1].size(), 22u);

    std::int64_t ended = 0;
    for (std::size_t i = 0; i < parsed.pages.size(); ++i) {
      const Page& p = parsed.pages[i];
      SCOPED_TRACE("page " + std::to_string(i));
      EXPECT_EQ(p.serial, kOggSerial);
      EXPECT_EQ(p.sequence, static_cast<long>(i));
      const bool last = i + 1 == parsed.pages.size();
      EXPECT_EQ(p.flags, (i == 0 ? 0x02 : 0) | (last ? 0x04 : 0));  // packets under 255 bytes: no continuation
      if (i < 2) {
        EXPECT_EQ(p.granule, 0);
        EXPECT_EQ(p.packets_ending, 1);
        continue;
      }
      ended += p.packets_ending;
      EXPECT_EQ(p.granule, 320 * ended);
      if (!last) EXPECT_EQ(p.segments, 255);
    }
    EXPECT_EQ(ended, static_cast<std::int64_t>(c.packets));
    for (std::size_t k = 2; k < parsed.packets.size(); ++k) ASSERT_LT(parsed.packets[k].size(), 255u);
    if (c.samples == 960000) {
      EXPECT_EQ(parsed.pages[2].granule, 81600);
      EXPECT_EQ(parsed.pages.back().packets_ending, 195);
      EXPECT_EQ(parsed.pages.back().granule, 960000);
    }
  }
}

// Converting NaN or out-of-range floats to integers is undefined; they must be clamped
// first. A clamped input encodes to exactly the bytes of its in-range equivalent.
TEST(OggOpusEncode, ClampsNanAndOutOfRangeSamples) {
  std::vector<float> wild = speech(16000);
  std::vector<float> tame = wild;
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in, out;
  } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {inf, 1.0f},
               {-inf, -1.0f},
               {1.5f, 1.0f},
               {-7.0f, -1.0f},
               {1e30f, 1.0f},
               {-std::numeric_limits<float>::max(), -1.0f},
               {1.0000001f, 1.0f}};
  std::size_t at = 100;
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 300; ++i, ++at) {  // runs long enough to matter to the encoder
      wild[at] = c.in;
      tame[at] = c.out;
    }
    at += 700;
  }
  EXPECT_EQ(encode(wild), encode(tame));

  // A track of nothing but NaN is silence, not noise.
  test::TestDir dir;
  write_bytes(dir / "nan.ogg", encode(std::vector<float>(3200, std::numeric_limits<float>::quiet_NaN())));
  auto decoded = decode_archive(dir / "nan.ogg");
  ASSERT_TRUE(decoded) << decoded.error();
  for (const float s : *decoded) ASSERT_LT(std::fabs(s), 1e-3f);
}

TEST(OggOpusRoundTrip, SpeechSurvivesEncodeAndDecode) {
  test::TestDir dir;
  const std::vector<float> original = speech(176000 + 123);
  write_bytes(dir / "speech.ogg", encode(original));
  auto decoded = decode_archive(dir / "speech.ogg");
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), (original.size() + 319) / 320 * 320);

  // No pre-skip is signalled, so the decoded audio lags by the codec's delay: find it.
  double best = -1.0;
  std::size_t best_lag = 0;
  for (std::size_t lag = 0; lag <= 480; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i + lag < decoded->size() && i < original.size(); i += 3) {
      xy += double(original[i]) * (*decoded)[i + lag];
      xx += double(original[i]) * original[i];
      yy += double((*decoded)[i + lag]) * (*decoded)[i + lag];
    }
    const double r = xy / std::sqrt(xx * yy);
    if (r > best) best = r, best_lag = lag;
  }
  double signal = 0, error = 0;
  for (std::size_t i = 0; i + best_lag < decoded->size() && i < original.size(); ++i) {
    const double d = double((*decoded)[i + best_lag]) - original[i];
    signal += double(original[i]) * original[i];
    error += d * d;
  }
  const double snr_db = 10 * std::log10(signal / error);
  EXPECT_GT(best, 0.97);
  EXPECT_GT(snr_db, 12.0);

  // The lag is the encoder's look-ahead and nothing more: no samples dropped or added.
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(enc);
  EXPECT_EQ(best_lag, static_cast<std::size_t>(lookahead));
}

TEST(OggOpusDecode, LengthIsWholeFrames) {
  test::TestDir dir;
  for (const std::size_t n : {std::size_t{1}, std::size_t{320}, std::size_t{641}}) {
    write_bytes(dir / "t.ogg", encode(speech(n)));
    auto decoded = decode_archive(dir / "t.ogg");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->size(), (n + 319) / 320 * 320);
  }
}

// A stream of the header packets followed by `packets`, the last one ending the stream.
Bytes stream_of(const std::vector<Bytes>& packets, bool headers_end_stream = false) {
  static const Bytes head(kPage0.begin() + 28, kPage0.end());
  static const Bytes tags(kPage1.begin() + 28, kPage1.end());
  OggPageWriter w;
  EXPECT_TRUE(w.write_packet(head, 0, PacketEnd::page));
  EXPECT_TRUE(w.write_packet(tags, 0, headers_end_stream ? PacketEnd::stream : PacketEnd::page));
  for (std::size_t i = 0; i < packets.size(); ++i)
    EXPECT_TRUE(w.write_packet(packets[i], 320 * (i + 1), i + 1 == packets.size() ? PacketEnd::stream : PacketEnd::none));
  return w.take();
}

TEST(OggOpusDecode, RefusesWhatIsNotAWholeArchive) {
  test::TestDir dir;
  const Bytes good = encode(speech(320 * 300));  // two audio pages
  const std::vector<std::size_t> ends = page_ends(good);
  ASSERT_EQ(ends.size(), 4u);
  const struct {
    const char* name;
    Bytes bytes;
    std::string error;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"only headers", stream_of({}, true), "archive decoded to empty PCM"},
      {"header pages cut off", Bytes(good.begin(), good.begin() + 97), "archive decoded to empty PCM"},
      {"empty file", Bytes{}, "archive decoded to empty PCM"},
      {"zero-length packet", stream_of({Bytes{}}), "opus packet: EmptyPacket"},
      {"invalid Opus packet", stream_of({Bytes{0xFF, 0x00}}), "opus decode: Opus(InvalidPacket)"},
      {"not Ogg", Bytes(200, 'x'), "ogg read: no Ogg page at byte 0"},
      {"cut inside a page", Bytes(good.begin(), good.end() - 1), "ogg read: file ends inside the page..."},
      {"cut after a page", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(ends[2])),
       "ogg read: the file ends before the stream's last page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "bad.ogg", c.bytes);
    auto decoded = decode_archive(dir / "bad.ogg");
    ASSERT_FALSE(decoded);
    const std::string& want = c.error;
    if (want.ends_with("..."))
      EXPECT_TRUE(decoded.error().starts_with(want.substr(0, want.size() - 3))) << decoded.error();
    else
      EXPECT_EQ(decoded.error(), want);
  }

  auto missing = decode_archive(dir / "missing.ogg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "archive open: No such file or directory (os error 2)");
}

// Every single-byte change is caught by a page checksum; every cut is caught as a cut.
TEST(OggOpusDecode, DamagedOrTruncatedFilesAreErrorsNeverCrashes) {
  test::TestDir dir;
  const Bytes small = encode(speech(320 * 60));
  for (std::size_t at = 0; at < small.size(); at += 29) {
    Bytes flipped = small;
    flipped[at] ^= 0x20;
    write_bytes(dir / "flip.ogg", flipped);
    auto decoded = decode_archive(dir / "flip.ogg");
    ASSERT_FALSE(decoded) << "flip at " << at;
    EXPECT_TRUE(decoded.error().starts_with("ogg read: ")) << decoded.error();
  }

  const Bytes good = encode(speech(320 * 600));  // audio pages of 255, 255 and 90 packets
  const std::vector<std::size_t> ends = page_ends(good);
  ASSERT_EQ(ends.size(), 5u);
  std::vector<std::size_t> cuts(ends.begin(), ends.end() - 1);
  for (std::size_t at = 1; at < good.size(); at += 1999) cuts.push_back(at);
  for (const std::size_t cut : cuts) {
    write_bytes(dir / "cut.ogg", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    EXPECT_FALSE(decode_archive(dir / "cut.ogg")) << "cut at " << cut;
  }

  // A whole audio page left out: every page is sound, but audio would be lost silently.
  Bytes dropped(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(ends[2]));
  dropped.insert(dropped.end(), good.begin() + static_cast<std::ptrdiff_t>(ends[3]), good.end());
  write_bytes(dir / "dropped.ogg", dropped);
  auto decoded = decode_archive(dir / "dropped.ogg");
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().starts_with("ogg read: page 4 follows page 2")) << decoded.error();
}

// Packets of 255 bytes or more span lacing values and pages: the writer's pages, read
// back by libogg and by our reader.
TEST(OggPageWriter, LongPacketsSpanPagesWithContinuationFlags) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<Page> pages;  // flags, granule and segment count of each page
  };
  const std::int64_t none = -1;
  const Case cases[] = {
      // 300 * 255 bytes: 301 lacing values (the last one 0), so page 0 ends no packet.
      {"spills over", {300 * 255, 10, 600}, {{0x02, none, 0, 0, 255, 0}, {0x05, 960, 0, 1, 50, 3}}},
      // 254 * 255 bytes: 255 values exactly; the next page starts a new packet.
      {"fills a page", {254 * 255, 7}, {{0x02, 320, 0, 0, 255, 1}, {0x04, 640, 0, 1, 1, 1}}},
      {"last fills a page", {100, 253 * 255}, {{0x06, 640, 0, 0, 255, 2}}},
  };
  test::TestDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets;
    OggPageWriter w;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Bytes p(c.sizes[i]);
      for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(k * 7 + i);
      ASSERT_TRUE(w.write_packet(p, 320 * (i + 1), i + 1 == c.sizes.size() ? PacketEnd::stream : PacketEnd::none));
      packets.push_back(std::move(p));
    }
    auto after = w.write_packet(Bytes{1}, 0, PacketEnd::none);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "the stream has already ended");

    const Bytes stream = w.take();
    const Parsed parsed = parse_with_libogg(stream);
    ASSERT_TRUE(parsed.clean);
    EXPECT_EQ(parsed.packets, packets);
    ASSERT_EQ(parsed.pages.size(), c.pages.size());
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      EXPECT_EQ(parsed.pages[i].flags, c.pages[i].flags) << "page " << i;
      EXPECT_EQ(parsed.pages[i].granule, c.pages[i].granule) << "page " << i;
      EXPECT_EQ(parsed.pages[i].segments, c.pages[i].segments) << "page " << i;
    }

    write_bytes(dir / "long.ogg", stream);
    auto reader = OggPacketReader::open(dir / "long.ogg");
    ASSERT_TRUE(reader) << reader.error();
    std::vector<Bytes> read;
    for (;;) {
      auto p = reader->next();
      ASSERT_TRUE(p) << p.error().text;
      if (!*p) break;
      read.push_back(std::move(**p));
    }
    EXPECT_EQ(read, packets);
    EXPECT_TRUE(reader->saw_stream_end());

    // With a limit below its longest packet the file is refused, not buffered.
    auto limited = OggPacketReader::open(dir / "long.ogg", 255 * 200);
    ASSERT_TRUE(limited);
    bool refused = false;
    for (;;) {
      auto p = limited->next();
      if (!p) {
        refused = p.error().kind == OggReadError::Kind::packet_too_large;
        break;
      }
      if (!*p) break;
    }
    EXPECT_TRUE(refused);
  }
}

TEST(OggOpus, CodecErrorTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{-1, "Opus(BadArgument)"},   {-2, "Opus(BufferTooSmall)"}, {-3, "Opus(InternalError)"},
               {-4, "Opus(InvalidPacket)"}, {-5, "Opus(Unimplemented)"},  {-6, "Opus(InvalidState)"},
               {-7, "Opus(AllocFail)"},     {-8, "Opus(Unknown)"},        {-1000, "Opus(Unknown)"}};
  for (const auto& c : cases) EXPECT_EQ(opus_error_text(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace orvane::transcribe
