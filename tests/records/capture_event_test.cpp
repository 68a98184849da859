/*
 * Pins the exact JSON text written for capture events and for the detect payload, including key
 * order, null values and number format. A table pairs event values with their expected text, and
 * the variant index of each event is recorded so that an alternative without a row fails the test.
 * Segment times are checked in two steps: make_transcript_segment turns signed times into unsigned
 * ones, then the writer prints them. Comparisons are on whole strings, so a renamed or reordered
 * key shows up as a failure.
 */
#include "records/capture_event.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::records {
namespace {

using E = CaptureEvent;

// The text is compared byte for byte, so spacing and key order count as well as the values.
struct Case {
  CaptureEvent event;
  const char* text;
};

// Events with no fields, such as Paused, have no "data" key at all, while an empty optional inside
// a payload is written as null. Action items keep the key due_date, unlike the camelCase keys
// around them.
TEST(CaptureEvent, EveryVariantWritesItsNameAndPayloadKeysInOrder) {
  // JSON has no NaN, so the writer must put null in its place.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The numbers sit at the edges on purpose: 0.1f must print as 0.1 rather than the longer digits
  // of its double value, 1.0f keeps its decimal point, and the largest 64-bit duration must
  // survive without passing through a double. TranscriptError appears with and without its third
  // value to show that kept defaults to false.
  const Case cases[] = {
      {E::AudioLevel{nan, 0.5f}, R"({"type":"AudioLevel","data":{"rmsSystem":null,"rmsMic":0.5}})"},
      {E::AudioLevel{0.1f, 1.0f}, R"({"type":"AudioLevel","data":{"rmsSystem":0.1,"rmsMic":1.0}})"},
      {E::CaptureError{-2, "Audio buffer overflow", true},
       R"({"type":"CaptureError","data":{"code":-2,"message":"Audio buffer overflow","recoverable":true}})"},
      {E::Started{"m1"}, R"({"type":"Started","data":{"meetingId":"m1"}})"},
      {E::Stopped{"m1", 18446744073709551615ull},
       R"({"type":"Stopped","data":{"meetingId":"m1","durationMs":18446744073709551615}})"},
      {E::TranscriptProcessing{"m1"}, R"({"type":"TranscriptProcessing","data":{"meetingId":"m1"}})"},
      {E::TranscriptProgress{"m1", 3, 4294967295u},
       R"({"type":"TranscriptProgress","data":{"meetingId":"m1","done":3,"total":4294967295}})"},
      {E::TranscriptLocalProgress{"m1", 0, 2},
       R"({"type":"TranscriptLocalProgress","data":{"meetingId":"m1","done":0,"total":2}})"},
      {E::TranscriptSegment{"m1", "he said \"hi\"\nthen left", 1500, 2750, true, "them"},
       R"({"type":"TranscriptSegment","data":{"meetingId":"m1","text":"he said \"hi\"\nthen left","startMs":1500,"endMs":2750,"isFinal":true,"speaker":"them"}})"},
      {E::TranscriptReady{"m1"}, R"({"type":"TranscriptReady","data":{"meetingId":"m1"}})"},
      {E::TranscriptError{"m1", "no audio"},
       R"({"type":"TranscriptError","data":{"meetingId":"m1","message":"no audio","kept":false}})"},
      {E::TranscriptError{"m1", "offline", true},
       R"({"type":"TranscriptError","data":{"meetingId":"m1","message":"offline","kept":true}})"},
      {E::ModelDownloadProgress{12.5f, 10, 80},
       R"({"type":"ModelDownloadProgress","data":{"percent":12.5,"downloadedBytes":10,"totalBytes":80}})"},
      {E::ModelReady{"ggml-small.en-q5_1.bin"},
       R"({"type":"ModelReady","data":{"modelName":"ggml-small.en-q5_1.bin"}})"},
      {E::SummaryProgress{"m1", "preparing", 120, 160},
       R"({"type":"SummaryProgress","data":{"meetingId":"m1","state":"preparing","wordCount":120,"estimatedTokens":160}})"},
      {E::SummaryReady{"m1", "Sum", {}, std::nullopt},
       R"({"type":"SummaryReady","data":{"meetingId":"m1","summaryText":"Sum","actionItems":[],"title":null}})"},
      {E::SummaryReady{"m1", "Sum", {{"Send deck", std::nullopt, std::nullopt}, {"Call", "Ana", "Friday"}}, "Kickoff"},
       R"({"type":"SummaryReady","data":{"meetingId":"m1","summaryText":"Sum","actionItems":[{"text":"Send deck","owner":null,"due_date":null},{"text":"Call","owner":"Ana","due_date":"Friday"}],"title":"Kickoff"}})"},
      {E::SummaryError{"m1", "quota", false},
       R"({"type":"SummaryError","data":{"meetingId":"m1","message":"quota","recoverable":false}})"},
      {E::SyncProgress{7, "meetings"}, R"({"type":"SyncProgress","data":{"remaining":7,"lastTable":"meetings"}})"},
      {E::SyncError{"at_capacity", 300000},
       R"({"type":"SyncError","data":{"detail":"at_capacity","retryInMs":300000}})"},
      {E::SyncIdle{0}, R"({"type":"SyncIdle","data":{"lastSyncAt":0}})"},
      {E::SyncIdle{-1}, R"({"type":"SyncIdle","data":{"lastSyncAt":-1}})"},
      {E::InactivityWarning{300000}, R"({"type":"InactivityWarning","data":{"silentMs":300000}})"},
      {E::InactivityAutoStop{600000}, R"({"type":"InactivityAutoStop","data":{"silentMs":600000}})"},
      {E::SystemAudioDenied{}, R"({"type":"SystemAudioDenied"})"},
      {E::CallEnded{std::nullopt}, R"({"type":"CallEnded","data":{"app":null}})"},
      {E::CallEnded{"Microsoft Teams"}, R"({"type":"CallEnded","data":{"app":"Microsoft Teams"}})"},
      {E::Paused{}, R"({"type":"Paused"})"},
      {E::Resumed{}, R"({"type":"Resumed"})"},
      {E::CaptureRecovered{-1, "Recording the microphone again."},
       R"({"type":"CaptureRecovered","data":{"code":-1,"message":"Recording the microphone again."}})"},
  };
  // One flag per alternative of the payload variant, sized at compile time, so the vector grows
  // when an alternative is added.
  std::vector<bool> seen(std::variant_size_v<E::Payload>);
  for (const auto& c : cases) {
    EXPECT_EQ(write_capture_event(c.event), c.text);
    seen[c.event.payload.index()] = true;
  }
  // A new alternative fails here until the table has a row for it. The message gives its index,
  // which is its place in the variant's declaration.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

// A plain conversion of -40 to an unsigned 64-bit value would give 18446744073709551576; the
// helper must give 0 instead. Start and end are clamped separately, so -40 to 900 becomes 0 to
// 900, and the largest signed value passes through unchanged.
TEST(CaptureEvent, SegmentMessageNeverWrapsNegativeTimes) {
  struct TimeCase { std::int64_t start, end; std::uint64_t want_start, want_end; };
  const TimeCase cases[] = {
      {-40, 900, 0, 900},
      {std::numeric_limits<std::int64_t>::min(), -1, 0, 0},
      {0, std::numeric_limits<std::int64_t>::max(), 0, 9223372036854775807ull},
  };
  for (const auto& c : cases) {
    auto seg = make_transcript_segment("m", "t", c.start, c.end, true, "you");
    EXPECT_EQ(seg.start_ms, c.want_start) << c.start;
    EXPECT_EQ(seg.end_ms, c.want_end) << c.end;
  }
  // Follows a clamped time through to the text: -5 is already 0 in the segment, so the writer
  // prints "startMs":0.
  EXPECT_EQ(write_capture_event(make_transcript_segment("m", "t", -5, 10, true, "you")),
            R"({"type":"TranscriptSegment","data":{"meetingId":"m","text":"t","startMs":0,"endMs":10,"isFinal":true,"speaker":"you"}})");
}

// The title is optional but its key is not: none is written as null.
TEST(DetectPayload, WritesAllThreeKeysTitleNullWhenNone) {
  EXPECT_EQ(write_detect_payload({"mic", "Zoom", std::nullopt}), R"({"kind":"mic","label":"Zoom","title":null})");
  EXPECT_EQ(write_detect_payload({"calendar", "Caf\xC3\xA9", "Standup"}),
            "{\"kind\":\"calendar\",\"label\":\"Caf\xC3\xA9\",\"title\":\"Standup\"}");
}

}  // namespace
}  // namespace orvane::records
