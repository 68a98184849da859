#include "records/cloud_transcription.h"

#include <cmath>
#include <limits>

#include "util/unicode.h"

namespace orvane::records {

json::Result<Body> read_body_text(std::string_view text) { return json::read_text<Body>(text); }

json::Result<RateLimitBody> read_rate_limit_body_text(std::string_view text) {
  return json::read_text<RateLimitBody>(text);
}

std::int64_t seconds_to_ms(double seconds) {
  constexpr double two_63 = 9223372036854775808.0;  // 2^63, exact as a double
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= two_63) return std::numeric_limits<std::int64_t>::max();
  if (ms < -two_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);  // truncates toward zero
}

CloudSegment to_cloud_segment(const RawSeg& seg) {
  // Parsed text is valid UTF-8, so the trim always has a result; keep the text as it is
  // otherwise rather than lose it.
  auto trimmed = util::trim_white_space(seg.text);
  return {trimmed ? std::string(*trimmed) : seg.text,
          seconds_to_ms(seg.start),
          seconds_to_ms(seg.end),
          seg.no_speech_prob,
          seg.avg_logprob,
          seg.compression_ratio};
}

std::vector<CloudSegment> to_cloud_segments(const std::vector<RawSeg>& segs) {
  std::vector<CloudSegment> out;
  out.reserve(segs.size());
  for (const auto& s : segs) out.push_back(to_cloud_segment(s));
  return out;
}

std::uint64_t round_retry_after(double seconds) {
  constexpr double two_64 = 18446744073709551616.0;  // 2^64, exact as a double
  const double r = std::round(seconds);              // halves away from zero
  if (std::isnan(r) || r <= 0.0) return 0;
  if (r >= two_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::optional<std::uint64_t> retry_after_from_body(std::string_view text) {
  auto body = read_rate_limit_body_text(text);
  if (!body || !body->retry_after_s) return std::nullopt;
  return round_retry_after(*body->retry_after_s);
}

}  // namespace orvane::records
