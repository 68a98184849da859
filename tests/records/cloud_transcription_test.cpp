/*
 * Checks how a transcription answer becomes segments, and how a wait time is taken from a
 * rate-limit body. A body goes through read_body_text, which refuses it whole with an error text,
 * then to_cloud_segments, which trims text and converts seconds to milliseconds, then
 * write_cloud_segments. The two number conversions are also tested directly, since their edge
 * cases differ: segment times truncate and saturate as signed values, while waits round and
 * saturate as unsigned ones.
 */
#include "records/cloud_transcription.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orvane::records {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Uses EXPECT because ASSERT needs a void function. A refused body yields an empty list, so
// callers that index the result first assert its size.
std::vector<CloudSegment> segments_of(std::string_view body) {
  auto b = read_body_text(body);
  EXPECT_TRUE(b.has_value()) << body << " " << b.error();
  return b ? to_cloud_segments(b->segments) : std::vector<CloudSegment>{};
}

TEST(CloudBody, AnswerBecomesSegmentsInOrder) {
  EXPECT_TRUE(segments_of(R"({"segments":[],"duration":0})").empty());

  // The end before the start (3000, 2999) is kept as given. Missing quality values become 0.0, 0.0
  // and 1.0, and trimming covers Unicode spaces such as U+00A0 and U+3000, which leaves an empty
  // text but does not drop the segment.
  auto segs = segments_of(
      R"({"language":"en","segments":[)"
      R"({"start":3,"end":2.9999,"text":" hello\n","id":0,"tokens":[1,2]},)"
      R"({"start":1.005,"end":4,"text":" \t\u00a0\u3000","no_speech_prob":0.25,"avg_logprob":-0.5,"compression_ratio":2}],)"
      R"("duration":12.5})");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(write_cloud_segments(segs),
            R"([{"text":"hello","start_ms":3000,"end_ms":2999,"no_speech_prob":0.0,"avg_logprob":0.0,"compression_ratio":1.0},)"
            R"({"text":"","start_ms":1004,"end_ms":4000,"no_speech_prob":0.25,"avg_logprob":-0.5,"compression_ratio":2.0}])");

  // Positional forms: a body of two values, segments of three to six.
  auto pos = segments_of(R"([[[0.5,1,"a"],[1,2,"b",0.1,0.2,0.3]],2])");
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0].start_ms, 500);
  EXPECT_EQ(pos[0].compression_ratio, 1.0);
  EXPECT_EQ(pos[1].compression_ratio, 0.3);
}

// A null error means that only the refusal is checked, not its wording. Unlike an absent quality
// value, an explicit null is refused.
TEST(CloudBody, RefusedBodies) {
  struct Case { const char* body; const char* error; };
  const Case cases[] = {
      {R"({"segments":[]})", "missing field `duration`"},
      {R"({"segments":[],"duration":null})", "invalid type: null, expected f64 at duration"},
      {R"({"duration":1})", "missing field `segments`"},
      {R"({"segments":[{"start":0,"end":1,"text":"a","no_speech_prob":null}],"duration":1})", nullptr},
      {R"({"segments":[{"start":0,"text":"a"}],"duration":1})", "missing field `end` at segments[0]"},
      {R"({"segments":[{"start":"0","end":1,"text":"a"}],"duration":1})", nullptr},
      {R"({"segments":[{"start":0,"end":1,"text":5}],"duration":1})", nullptr},
      {R"({"segments":[[0,1]],"duration":1})", "invalid length 2, expected struct RawSeg with 6 elements at segments[0]"},
      {R"([[],1,2])", "invalid length 3, expected struct Body with 2 elements"},
      {R"({"segments":[],"duration":1,"duration":2})", "duplicate field `duration`"},
      {R"({"segments":[],"duration":1} {})", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_body_text(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Index 3 is the row with the null no_speech_prob; keep it in that place when adding rows.
  auto null_quality = read_body_text(cases[3].body);
  EXPECT_NE(null_quality.error().find("no_speech_prob"), std::string::npos) << null_quality.error();
}

// Converting an out-of-range or NaN double to an integer is undefined in C++, so the limits need
// handling of their own. 9.2e15 s is 9.2e18 ms and fits below the signed maximum of about 9.22e18;
// 9.3e15 s does not and becomes that maximum.
TEST(CloudBody, SecondsToMillisecondsTruncatesAndSaturates) {
  struct Case { double s; std::int64_t ms; };
  const Case cases[] = {
      {3.0, 3000},
      {1.005, 1004},   // the product lies just below 1005
      {2.9999, 2999},
      {-0.0015, -1},   // toward zero
      {-2.9999, -2999},
      {9.2e15, 9200000000000000000},
      {9.3e15, kI64Max},
      {-9.3e15, kI64Min},
      {std::numeric_limits<double>::infinity(), kI64Max},
      {-std::numeric_limits<double>::infinity(), kI64Min},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_to_ms(c.s), c.ms) << c.s;
  // Reaches the same limits through JSON: 1e16 s would be 1e19 ms.
  auto big = segments_of(R"({"segments":[{"start":1e16,"end":-1e16,"text":"x"}],"duration":1})");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].start_ms, kI64Max);
  EXPECT_EQ(big[0].end_ms, kI64Min);
}

// 2.5 gives 3, where rounding halves to even would give 2. Negative values and NaN give 0. Doubles
// just below 2^64 are 2048 apart, which is why the largest one ends in 9568.
TEST(RateLimitBody, WaitRoundsHalvesAwayFromZeroWithinU64) {
  struct Case { double s; std::uint64_t wait; };
  const Case cases[] = {
      {2.5, 3}, {0.4, 0}, {0.5, 1}, {12.5, 13}, {-3.0, 0}, {-0.4, 0}, {-0.6, 0}, {7.0, 7},
      {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
      {1e30, kU64Max},
      {std::numeric_limits<double>::infinity(), kU64Max},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_retry_after(c.s), c.wait) << c.s;
}

// A body that cannot be read gives no wait rather than an error, and so do a null, a string or a
// repeated key. That differs from a wait of 0, which -4 gives.
TEST(RateLimitBody, BodiesThatGiveAWaitAndBodiesThatDoNot) {
  struct Case { const char* body; std::optional<std::uint64_t> wait; };
  const Case cases[] = {
      {R"({"retry_after_s":2.5})", 3},
      {R"({"retry_after_s":12,"error":"slow down"})", 12},
      {R"({"retry_after_s":-4})", 0},
      {R"( [12.5] )", 13},
      {R"({"retry_after_s":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"retry_after_s":"5"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"retry_after_s":1,"retry_after_s":2})", std::nullopt},
      {"Too Many Requests", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_from_body(c.body), c.wait) << c.body;
}

}  // namespace
}  // namespace orvane::records
