/*
 * Feeds made-up speech segments to the transcript filters and checks which survive, which are set
 * aside and under what rule. The rule that dropped a segment does not appear in the result, so the
 * tests capture stderr and read it from the counters in the statistics line. Later tests cover the
 * state carried between segments, the separation of microphone echo from system audio, and the
 * sending of progress events to a channel. The boundary cases sit directly on either side of each
 * limit, so changing a threshold by one step breaks a case.
 */
#include "transcribe/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace orvane::transcribe {
namespace {

using records::CloudSegment;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The default duration and the three trailing metrics stay on the passing side of the time and
// metrics rules. A segment built here is therefore filtered only because of its text, or of times
// and ranges a case sets itself.
CloudSegment seg(std::string text, std::int64_t start_ms = 0, std::int64_t end_ms = 2000) {
  return CloudSegment{std::move(text), start_ms, end_ms, 0.1, -0.2, 1.1};
}

std::vector<std::string> texts(const std::vector<LabelledSegment>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.text);
  return out;
}

// Runs the filter on one segment and answers which counter it landed in ("kept" when
// none), reading the statistics line.
struct Outcome {
  std::string rule;
  std::string text;  // kept text, or the filtered segment's text
};

// With a single input each counter is 0 or 1, so finding "=1" identifies the rule. Capture has to
// end before the first return, because gtest allows only one stderr capture at a time and the next
// call starts another.
Outcome judge_one(CloudSegment s, const std::optional<Ranges>& ranges = std::nullopt) {
  testing::internal::CaptureStderr();
  FilterResult r = filter_segments({std::move(s)}, "you", ranges);
  const std::string log = testing::internal::GetCapturedStderr();
  if (!r.kept.empty()) return {"kept", r.kept[0].text};
  // Empty in both lists means the segment was dropped without being counted by a rule.
  if (r.filtered.empty()) return {"discarded", ""};
  for (const char* rule : {"metrics", "silence", "sparse", "bracket", "short", "collapse", "dedup", "window"}) {
    // The leading space anchors the match to a whole counter name in the log line.
    if (log.find(std::string(" ") + rule + "=1") != std::string::npos) return {rule, r.filtered[0].text};
  }
  // "?" equals no expected rule, so an unknown counter name fails the case, with the log carried
  // along as the text.
  return {"?", log};
}

TEST(SegmentWords, KeepsLettersAndDigitsOfEachWordLowerCased) {
  // The apostrophe is dropped inside the word and does not split it.
  EXPECT_EQ(segment_words("Don't stop!"), (std::vector<std::string>{"dont", "stop"}));
  EXPECT_EQ(segment_words("  ÉTÉ\u00a0x2 -- ... ΣΟΦΟΣ\u3000"),
            (std::vector<std::string>{"été", "x2", "\u03c3\u03bf\u03c6\u03bf\u03c2"}));  // final sigma
  EXPECT_TRUE(segment_words(" \t\n").empty());
  EXPECT_EQ(segment_words("٣ apples"), (std::vector<std::string>{"٣", "apples"}));  // Arabic-Indic digit is numeric
}

TEST(FilterRules, EachRuleAsItsBoundaries) {
  struct Case {
    const char* name;
    CloudSegment segment;
    // `{}` here means no ranges are known, which turns the silence rule off. `Ranges{}` means a
    // known but empty list, so nothing overlaps and a segment with a duration counts as silence.
    std::optional<Ranges> ranges;
    std::string rule;
    // An empty string means the text is not checked.
    std::string text;
  };
  // Every ordered comparison with NaN is false, so a limit tested with < or > does not fire on it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Silence needs both too little overlap and too small a share. Ranges are widened by 1000 ms on
  // each side: -700..-600 becomes -1700..400, which covers 400 of 1000 ms, or 40 %, and is kept.
  // With 9500..12000 added, 8500..10000 contributes 1500 ms to the 1499. Three copies in a row
  // fold into the first one, spelling included, so "Yes yes YES we can" becomes "Yes we can". If
  // too little remains after folding, the segment is collapsed instead.
  std::vector<Case> cases = {
      {"no_speech above 0.85", {"Hello there friend", 0, 2000, 0.851, 0.0, 1.0}, {}, "metrics", ""},
      {"no_speech at 0.85", {"Hello there friend", 0, 2000, 0.85, 0.0, 1.0}, {}, "kept", ""},
      {"compressed and unsure", {"Hello there friend", 0, 2000, 0.0, -0.71, 2.41}, {}, "metrics", ""},
      {"compressed but sure", {"Hello there friend", 0, 2000, 0.0, -0.7, 2.41}, {}, "kept", ""},
      {"NaN values never match", {"Hello there friend", 0, 2000, nan, nan, nan}, {}, "kept", ""},
      // Overlap of the widened range (1000..3000 widened to 0..4000) with 2501..10000 is 1499 ms.
      {"overlap 1499 and under 30 %", seg("Hello there my friend", 2501, 10000), Ranges{{1000, 3000}}, "silence", ""},
      {"overlap 1500", seg("Hello there my friend", 2500, 10000), Ranges{{1000, 3000}}, "kept", ""},
      {"overlaps of several ranges add up", seg("Hello there my friend", 2501, 10000),
       Ranges{{1000, 3000}, {9500, 12000}}, "kept", ""},
      {"small overlap but 30 % or more", seg("Hello there my friend", 0, 1000), Ranges{{-700, -600}}, "kept", ""},
      {"empty range list", seg("Hello there my friend", 0, 10), Ranges{}, "silence", ""},
      {"no duration never silence", seg("Hello there my friend", 10, 10), Ranges{}, "kept", ""},
      {"no ranges never silence", seg("Hello there my friend", 0, 10000), std::nullopt, "kept", ""},
      {"sparse at 6000 ms", seg("Okay.", 0, 6000), {}, "sparse", ""},
      {"not sparse at 5999 ms", seg("Okay.", 0, 5999), {}, "kept", "Okay."},
      {"four words not sparse", seg("one two three four", 0, 9000), {}, "kept", ""},
      {"bracket", seg("[Music]"), {}, "bracket", ""},
      {"parenthesis", seg("(applause)"), {}, "bracket", ""},
      {"leading space is no bracket", seg(" [Music] playing here"), {}, "kept", " [Music] playing here"},
      {"one letter", seg("A."), {}, "short", ""},
      {"one digit", seg("1"), {}, "short", ""},
      {"one letter repeated in any case", seg("mM m"), {}, "short", ""},
      {"only punctuation", seg("..."), {}, "short", ""},
      {"two letters", seg("ok"), {}, "kept", "ok"},
      {"stretched word", seg("zzzzz okay"), {}, "collapse", ""},
      {"stretched once lower-cased", seg("MmMmM okay"), {}, "collapse", ""},
      {"no single stretched character", seg("Ahhhhh AHHHH"), {}, "kept", ""},
      {"four of one letter is fine", seg("zzzz okay"), {}, "kept", ""},
      {"repeat removed, enough left", seg("I think so I think so I think so"), {}, "kept", "I think so"},
      {"repeat removed, too little left", seg("thank you thank you thank you thank you thank you"), {}, "collapse",
       "thank you thank you thank you thank you thank you"},
      {"white space rejoined", seg("Hello  world,   how are you"), {}, "kept", "Hello world, how are you"},
      {"three words keep their spacing", seg("Hello   there  you"), {}, "kept", "Hello   there  you"},
      {"two copies are no repeat", seg("go on go on"), {}, "kept", "go on go on"},
      {"repeat in different case", seg("Yes yes YES we can"), {}, "kept", "Yes we can"},
  };
  // 30 words with only 7 distinct forms: 30 * 0.25 = 7.5 > 7.
  cases.push_back({"few distinct words in a long text",
                   seg("a1 b2 c3 d4 e5 f6 g7 g7 f6 e5 d4 c3 b2 a1 a1 b2 c3 d4 e5 f6 g7 g7 f6 e5 d4 c3 b2 a1 a1 b2"),
                   {}, "collapse", ""});
  // 30 words with 8 distinct forms: 7.5 > 8 is false; nothing repeats three times in a row.
  cases.push_back({"enough distinct words",
                   seg("a1 b2 c3 d4 e5 f6 g7 h8 f6 e5 d4 c3 b2 a1 a1 b2 c3 d4 e5 f6 g7 g7 f6 e5 d4 c3 b2 a1 a1 b2"),
                   {}, "kept", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = judge_one(c.segment, c.ranges);
    EXPECT_EQ(out.rule, c.rule);
    if (!c.text.empty()) EXPECT_EQ(out.text, c.text);
  }
}

TEST(FilterRules, FirstMatchingRuleWinsAndFilteredKeepsItsIncomingText) {
  // Bad metrics and a bracket: counted as metrics only.
  EXPECT_EQ(judge_one({"[Music]", 0, 9000, 0.9, 0.0, 1.0}).rule, "metrics");
  // Sparse comes before bracket and short.
  EXPECT_EQ(judge_one(seg("[Music]", 0, 7000)).rule, "sparse");
  // Folding the repeats works on a copy as far as the caller can see: the filtered entry still
  // shows all ten words.
  const Outcome collapsed = judge_one(seg("la la la la la la la la la la"));
  EXPECT_EQ(collapsed.rule, "collapse");
  EXPECT_EQ(collapsed.text, "la la la la la la la la la la");
}

// Both rules compare without regard to case. Dedup looks at the last kept text alone, while window
// counts copies among recent kept texts, so a filtered segment must not alter either memory.
TEST(FilterSegments, DedupAndWindowLookOnlyAtKeptTexts) {
  std::vector<CloudSegment> in = {
      seg("We should ship it."),     // kept
      seg("we SHOULD ship it."),     // dedup: same as the previous kept text, case aside
      seg("[noise]"),                // bracket: changes neither previous text nor window
      seg("we should ship it."),     // dedup again: the bracket did not count as previous
      seg("Thank you."),             // kept
      seg("Something else here."),   // kept
      seg("Thank you."),             // kept (one earlier copy in the window)
      seg("And another one."),       // kept
      seg("thank you."),             // window: two copies among the last eight kept
      seg("This sentence has twenty"),  // kept, 24 bytes
      seg("Other text in between"),     // kept
      seg("This sentence has twenty"),  // kept
      seg("More filler words now"),     // kept
      seg("This sentence has twenty"),  // kept: 20 bytes or more is never window
  };
  testing::internal::CaptureStderr();
  FilterResult r = filter_segments(std::move(in), "them", std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts(r.kept), (std::vector<std::string>{"We should ship it.", "Thank you.", "Something else here.",
                                                       "Thank you.", "And another one.", "This sentence has twenty",
                                                       "Other text in between", "This sentence has twenty",
                                                       "More filler words now", "This sentence has twenty"}));
  // Filtered segments keep their input order across rules, not grouped by rule.
  EXPECT_EQ(texts(r.filtered), (std::vector<std::string>{"we SHOULD ship it.", "[noise]", "we should ship it.",
                                                           "thank you."}));
  for (const auto& s : r.kept) EXPECT_EQ(s.speaker, "them");
  // The counts must add up here: 14 raw is 10 kept plus 1 bracket, 2 dedup and 1 window.
  EXPECT_EQ(log,
            "[transcribe/worker] filter[them]: raw=14 kept=10 | filtered: metrics=0 silence=0 sparse=0 bracket=1 "
            "short=0 collapse=0 dedup=2 window=1\n");
}

TEST(FilterSegments, WindowHoldsOnlyTheLastEightKeptTexts) {
  // Two copies of "Thank you." then fillers: with five fillers both copies are among the
  // last eight kept texts, with six the first copy has left the window.
  for (int fillers : {5, 6}) {
    SCOPED_TRACE(fillers);
    // The text between the two copies is needed, as otherwise the second would be removed by dedup
    // and never enter the window.
    std::vector<CloudSegment> in = {seg("Thank you."), seg("Something else."), seg("Thank you.")};
    // The number makes each filler unique, so none is dropped and each one pushes the window on by
    // one place. Five fillers make 8 kept texts, six make 9.
    for (int i = 0; i < fillers; ++i) in.push_back(seg("Filler number " + std::to_string(i)));
    in.push_back(seg("Thank you."));
    testing::internal::CaptureStderr();
    FilterResult r = filter_segments(std::move(in), "you", std::nullopt);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.filtered.size(), fillers == 5 ? 1u : 0u);
    EXPECT_NE(log.find(fillers == 5 ? "window=1" : "window=0"), std::string::npos) << log;
  }
}

TEST(FilterSegments, EmptySegmentsAreCountedOnlyInRawAndTimesAreCopied) {
  testing::internal::CaptureStderr();
  // The range covers 1500..3200 completely, so the silence rule cannot interfere.
  FilterResult r = filter_segments({seg("", 0, 10), seg("Hello there.", 1500, 3200), seg("", 5, 6)}, "you", Ranges{{0, 5000}});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0], (LabelledSegment{"Hello there.", "you", 1500, 3200}));
  EXPECT_TRUE(r.filtered.empty());
  // Raw may exceed kept plus filtered: the two empty segments show up in raw and nowhere else.
  EXPECT_EQ(log,
            "[transcribe/worker] filter[you]: raw=3 kept=1 | filtered: metrics=0 silence=0 sparse=0 bracket=0 "
            "short=0 collapse=0 dedup=0 window=0\n");
}

TEST(FilterSegments, BrokenUtf8FromLocalInferenceIsKeptByteForByte) {
  // \xc3 opens a two-byte UTF-8 character, but a space follows. That space also ends the hex
  // escape, which would otherwise swallow any hex digit after it.
  const std::string text = "caf\xc3 is open now";  // a character split between tokens
  EXPECT_EQ(judge_one(seg(text)).text, text);
}

// The speaker comes last here so that it can default to the microphone side, although the struct
// holds it second.
LabelledSegment lab(std::string text, std::int64_t start, std::int64_t end, std::string speaker = "you") {
  return {std::move(text), std::move(speaker), start, end};
}

// A microphone segment is bleed when both sides have at least three words, they lie within 5000 ms
// of each other, and the shared words reach 0.7 of the smaller word set. "we will check the budget
// later" shares only we, will and the, giving 3 / 6 = 0.5.
TEST(SplitBleed, MicEchoOfNearbySystemTextIsBleed) {
  const std::vector<LabelledSegment> sys = {
      lab("thank you so much", 10'000, 12'000, "them"),
      lab("ok", 40'000, 41'000, "them"),  // fewer than three words: never compared
      lab("we will look at the numbers tomorrow", 60'000, 63'000, "them"),
  };
  struct Case {
    LabelledSegment mic;
    bool bleed;
  };
  const Case cases[] = {
      {lab("Thank you so much, everyone!", 12'500, 14'000), true},   // 4 of min(5, 4) shared
      {lab("thank you so much everyone", 17'001, 18'000), false},   // starts more than 5 s after
      {lab("thank you so much everyone", 17'000, 18'000), true},    // exactly 5 s after
      {lab("thank you so much everyone", 2'000, 4'999), false},     // ends more than 5 s before
      {lab("thank you", 11'000, 12'000), false},                    // two words: never bleed
      {lab("ok ok ok", 40'000, 41'000), false},                     // near only the short one
      {lab("look at the numbers", 61'000, 62'000), true},           // 4 of 4
      {lab("we will check the budget later", 61'000, 62'000), false},  // 3 of 6: below 0.7
  };
  std::vector<LabelledSegment> mic;
  for (const auto& c : cases) mic.push_back(c.mic);
  BleedResult r = split_bleed(mic, sys);
  std::vector<LabelledSegment> want_kept, want_bleed;
  // The conditional picks the list itself, so both expected lists keep the order of the microphone
  // input.
  for (const auto& c : cases) (c.bleed ? want_bleed : want_kept).push_back(c.mic);
  EXPECT_EQ(r.kept, want_kept);
  EXPECT_EQ(r.bleed, want_bleed);
}

// Counting repeated entries would give a different answer in the first case: a, a, b, b would be 4
// matches against min(5, 4) = 4, and the segment would wrongly be bleed.
TEST(SplitBleed, SharedShareUsesDistinctWords) {
  // Mic words {a, b, c} (five entries), sys {a, b, x, y}: 2 / 3 < 0.7.
  BleedResult r = split_bleed({lab("a a b b c", 0, 1000)}, {lab("a b x y", 0, 1000, "them")});
  EXPECT_EQ(r.kept.size(), 1u);
  // Mic {a, b, c}, sys {a, b, c, d, e, f}: 3 / 3.
  r = split_bleed({lab("a a b b c", 0, 1000)}, {lab("a b c d e f", 0, 1000, "them")});
  EXPECT_EQ(r.bleed.size(), 1u);
}

// The lock covers senders on other threads. The test reads `sent` without it directly after the
// call, so it relies on the message having been delivered by the time send_capture_event returns.
struct RecordingChannel : ipc::Channel {
  std::mutex mutex;
  std::vector<std::string> sent;
  void send(std::string json_text) override {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(json_text));
  }
};

struct ThrowingChannel : ipc::Channel {
  void send(std::string) override { throw std::runtime_error("page gone"); }
};

TEST(SendCaptureEvent, SendsTheJsonTextAndIgnoresMissingOrFailingChannels) {
  auto channel = std::make_shared<RecordingChannel>();
  send_capture_event(channel, records::CaptureEvent::TranscriptProgress{"m1", 2, 5});
  ASSERT_EQ(channel->sent.size(), 1u);
  // Comparing the whole string also fixes the key order and the camelCase "meetingId" that the
  // receiver sees.
  EXPECT_EQ(channel->sent[0], R"({"type":"TranscriptProgress","data":{"meetingId":"m1","done":2,"total":5}})");
  // These two calls have no assertion: an exception escaping from either one would fail the test.
  send_capture_event(nullptr, records::CaptureEvent::TranscriptReady{"m1"});
  send_capture_event(std::make_shared<ThrowingChannel>(), records::CaptureEvent::TranscriptReady{"m1"});
}

}  // namespace
}  // namespace orvane::transcribe
