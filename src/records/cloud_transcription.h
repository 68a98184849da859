// The answers of the cloud transcription endpoint, and how a successful answer becomes
// the chunk's segments. These records are read, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "records/transcript.h"

namespace orvane::records {

// One segment of a successful answer; times in seconds from the start of the chunk.
struct RawSeg {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  double no_speech_prob = 0.0;
  double avg_logprob = 0.0;
  double compression_ratio = 1.0;
};

// The answer to a successful upload. `duration` must be there but is not used.
struct Body {
  std::vector<RawSeg> segments;
  double duration = 0.0;
};

// The body of a rate-limit answer.
struct RateLimitBody {
  std::optional<double> retry_after_s;
};

json::Result<Body> read_body_text(std::string_view text);
json::Result<RateLimitBody> read_rate_limit_body_text(std::string_view text);

// Seconds to whole milliseconds: the product with 1000 truncated toward zero, saturating
// at the ends of the signed 64-bit range. NaN gives 0.
std::int64_t seconds_to_ms(double seconds);

// The segment as the transcription keeps it: text trimmed of Unicode white space (an
// empty result stays), times in milliseconds, quality values copied.
CloudSegment to_cloud_segment(const RawSeg& seg);
std::vector<CloudSegment> to_cloud_segments(const std::vector<RawSeg>& segs);

// A wait in seconds rounded to the nearest whole second, halves away from zero, kept in
// the unsigned 64-bit range: a negative result gives 0, one above it the largest value.
// NaN gives 0.
std::uint64_t round_retry_after(double seconds);

// The wait that a rate-limit body asks for: nothing when the body does not read as
// RateLimitBody or has no retry_after_s.
std::optional<std::uint64_t> retry_after_from_body(std::string_view text);

}  // namespace orvane::records

namespace orvane::json {

template <> struct Schema<records::RawSeg> {
  using T = records::RawSeg;
  static constexpr std::string_view name = "RawSeg";
  static inline const auto fields = std::make_tuple(
      required("start", &T::start),
      required("end", &T::end),
      required("text", &T::text),
      defaulted("no_speech_prob", &T::no_speech_prob, 0.0),
      defaulted("avg_logprob", &T::avg_logprob, 0.0),
      defaulted("compression_ratio", &T::compression_ratio, 1.0));
};

template <> struct Schema<records::Body> {
  using T = records::Body;
  static constexpr std::string_view name = "Body";
  static inline const auto fields = std::make_tuple(
      required("segments", &T::segments),
      required("duration", &T::duration));
};

template <> struct Schema<records::RateLimitBody> {
  using T = records::RateLimitBody;
  static constexpr std::string_view name = "RateLimitBody";
  static inline const auto fields = std::make_tuple(
      optional("retry_after_s", &T::retry_after_s));
};

}  // namespace orvane::json
