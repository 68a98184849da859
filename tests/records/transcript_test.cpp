/*
 * Pins the JSON forms of transcript chunks and cloud segments, along with the conversion of signed
 * times to unsigned ones. A chunk is written to a queue with its meeting id, read back and posted
 * under "chunks" without that id. Two steps on that path have a second implementation, a one-pass
 * reader and a direct body writer, and the tests hold each to the result of the generic one. Lists
 * read from text are bare arrays in which one bad element fails the whole list.
 */
#include "records/transcript.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::records {
namespace {

TEST(ClampToUnsignedMs, NegativeBecomesZeroNeverWraps) {
  struct Case { std::int64_t in; std::uint64_t out; };
  // A plain cast of -1 to 64 unsigned bits would give 18446744073709551615, so negative input has
  // to be caught before conversion. The largest signed value fits and passes through unchanged.
  const Case cases[] = {
      {0, 0},
      {1500, 1500},
      {-1, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), 9223372036854775807ull},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_to_unsigned_ms(c.in), c.out) << c.in;
}

// Filled by position: id, start_ms, end_ms, text, speaker, device_id, client_updated_at.
// Reordering the struct's members would silently move values here, the two times first of all.
const TranscriptChunkPayload kChunk{"6f1c3a52-6a0e-5d4b-9a1e-0c8d2b7f4e11", 1500, 2750, "Hello \"there\"",
                                    "you", "dev-1", 1700000000123};

TEST(TranscriptChunkPayload, QueuedChangeHasEightKeysInByteOrder) {
  // Seven keys come from the chunk and meeting_id from the first argument, sorted in among them
  // between id and speaker.
  EXPECT_EQ(write_queued_transcript_chunk("m1", kChunk),
            R"({"client_updated_at":1700000000123,"device_id":"dev-1","end_ms":2750,)"
            R"("id":"6f1c3a52-6a0e-5d4b-9a1e-0c8d2b7f4e11","meeting_id":"m1","speaker":"you",)"
            R"("start_ms":1500,"text":"Hello \"there\""})");
}

// The drain's road: each queued text parsed into a generic value, read as a payload,
// and all of them posted under "chunks".
TEST(TranscriptChunkPayload, QueuedChangesArePostedWithExactlyTheSevenKeys) {
  // The second text has a null speaker, a negative start and an unknown nested value; the third
  // has neither speaker nor meeting_id. All three must end up with the same seven keys.
  const std::string queued[] = {
      write_queued_transcript_chunk("m1", kChunk),
      R"({"meeting_id":"m1","id":"c2","start_ms":-1,"end_ms":0,"text":"x","speaker":null,"device_id":"d","client_updated_at":2,"extra":{"a":[1]}})",
      R"({"id":"c3","start_ms":3,"end_ms":4,"text":"y","device_id":"d","client_updated_at":3})",
  };
  std::vector<TranscriptChunkPayload> chunks;
  for (const auto& text : queued) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto chunk = read_transcript_chunk_payload(*doc, doc->root());
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    // The document ends with each pass of the loop while the chunks are used after it, so a chunk
    // must own its strings and not point into the parsed text.
    chunks.push_back(*chunk);
  }
  json::Value body = json::Value::object();
  body["chunks"] = transcript_chunks_to_generic(chunks);
  // Both the null and the absent speaker are posted as null, and the start of -1 is kept. Clamping
  // to zero belongs to the list items below, not to this body.
  EXPECT_EQ(json::write_value(body),
            R"({"chunks":[)"
            R"({"client_updated_at":1700000000123,"device_id":"dev-1","end_ms":2750,"id":"6f1c3a52-6a0e-5d4b-9a1e-0c8d2b7f4e11","speaker":"you","start_ms":1500,"text":"Hello \"there\""},)"
            R"({"client_updated_at":2,"device_id":"d","end_ms":0,"id":"c2","speaker":null,"start_ms":-1,"text":"x"},)"
            R"({"client_updated_at":3,"device_id":"d","end_ms":4,"id":"c3","speaker":null,"start_ms":3,"text":"y"}]})");
  EXPECT_EQ(json::write_value(transcript_chunks_to_generic({})), "[]");
}

// The drain writes the body directly; it must be the generic value's text.
TEST(TranscriptChunkPayload, PostBodyIsTheGenericValuesText) {
  // The strings mix a tab, a quote, a line break, a control byte, a two-byte UTF-8 letter and
  // \xFF, which is not valid UTF-8. The spaces after \x01 and \xA9 end those escapes; without them
  // the next letters would be read as hex digits. An empty speaker and an absent one both occur.
  const std::vector<std::vector<TranscriptChunkPayload>> lists = {
      {},
      {kChunk},
      {kChunk, {"c2", -1, 0, "", std::nullopt, "d", -5}, {"c3", 0, 1, "tab\tquote\"nl\n\x01 caf\xC3\xA9 bad\xFF", "", "", 0}},
  };
  for (const auto& chunks : lists) {
    json::Value body = json::Value::object();
    body["chunks"] = transcript_chunks_to_generic(chunks);
    // No expected text is spelled out: the two writers only have to agree byte for byte, so a
    // change of escaping in one must be made in the other.
    EXPECT_EQ(write_transcript_chunks_body(chunks), json::write_value(body));
  }
}

// The one-pass read of a queued change answers as the full parser does, or not at all.
TEST(TranscriptChunkPayload, OnePassReadAgreesWithTheParser) {
  // Builds a valid chunk object and appends the given members before the closing brace, which is
  // why each argument starts with a comma.
  auto with = [](std::string_view members) {
    return std::string(R"({"id":"c","start_ms":1,"end_ms":2,"text":"t","device_id":"d","client_updated_at":3)") +
           std::string(members) + "}";
  };
  struct Case { std::string text; bool one_pass; } cases[] = {
      {write_queued_transcript_chunk("m1", kChunk), true},
      {with(R"(,"meeting_id":"m","speaker":null)"), true},
      {with(R"(,"meeting_id":7)"), true},
      {with(R"(,"other":true,"more":null)"), true},
      {with(""), true},
      {R"({"id":"c","start_ms":1,"end_ms":2,"text":"t","device_id":"d"})", false},
      {with(R"(,"speaker":3)"), false},
      {R"({"id":"c","start_ms":"1","end_ms":2,"text":"t","device_id":"d","client_updated_at":3})", false},
      {R"({"id":"c","start_ms":1.0,"end_ms":2,"text":"t","device_id":"d","client_updated_at":3})", false},
      {R"({"id":null,"start_ms":1,"end_ms":2,"text":"t","device_id":"d","client_updated_at":3})", false},
      {R"({"id":"c","start_ms":9223372036854775808,"end_ms":2,"text":"t","device_id":"d","client_updated_at":3})", false},
      {with(R"(,"text":"u")"), false},
      {with(R"(,"meeting_id":"a","meeting_id":"b")"), false},
      {with(R"(,"extra":{"a":[1]},"meeting_id":"m")"), false},
      {with(R"(,"meeting_id":"\u006d")"), false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fast = read_queued_transcript_chunk(c.text);
    EXPECT_EQ(fast.has_value(), c.one_pass);
    // The refused cases end here; whether the full parser would accept them is not checked.
    if (!fast) continue;
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    auto chunk = read_transcript_chunk_payload(*doc, doc->root());
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    // The body leaves out meeting_id, so this line compares the seven chunk fields and the id is
    // compared separately below.
    EXPECT_EQ(write_transcript_chunks_body({fast->chunk}), write_transcript_chunks_body({*chunk}));
    const std::string* meeting_id = json::find_string(doc->root(), "meeting_id");
    // find_string gives a null pointer when it has no string to return, and the fast reader must
    // then report no id, as in the case where the key is absent.
    EXPECT_EQ(fast->meeting_id, meeting_id ? std::optional(*meeting_id) : std::nullopt);
  }
}

TEST(TranscriptChunkPayload, ReadingRules) {
  auto read = [](std::string_view text) -> json::Result<TranscriptChunkPayload> {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return read_transcript_chunk_payload(*doc, doc->root());
  };
  // The argument is pasted in as raw JSON, so a quoted number or null can stand in the place of
  // start_ms.
  auto with_start = [](std::string_view start) {
    return std::string(R"({"id":"c","start_ms":)") + std::string(start) +
           R"(,"end_ms":1,"text":"t","device_id":"d","client_updated_at":1})";
  };
  struct Case { std::string text; bool ok; const char* error; };
  // A null error means the case succeeds or its message is left open. The smallest i64 is accepted
  // and the value one above the largest is refused. A speaker may be missing from an object, but
  // an array needs null in its place: without it there are six elements instead of seven.
  const Case cases[] = {
      {with_start("-1"), true, nullptr},
      {with_start("-9223372036854775808"), true, nullptr},
      {with_start("1500.0"), false, "invalid type: floating point number, expected i64 at start_ms"},
      {with_start("\"1500\""), false, "invalid type: string, expected i64 at start_ms"},
      {with_start("9223372036854775808"), false, nullptr},
      {with_start("null"), false, nullptr},
      {R"({"id":"c","start_ms":1,"end_ms":1,"text":"t","client_updated_at":1})", false, "missing field `device_id`"},
      {R"({"start_ms":1,"end_ms":1,"device_id":"d"})", false, "missing field `id`"},
      {R"({"id":"c","start_ms":1,"end_ms":1,"text":"t","device_id":"d","client_updated_at":1,"text":"u"})", false,
       "duplicate field `text`"},
      {R"(["c",1,2,"t",null,"d",3])", true, nullptr},
      {R"(["c",1,2,"t","them","d",3])", true, nullptr},
      {R"(["c",1,2,"t","d",3])", false, "invalid length 6, expected struct TranscriptChunkPayload with 7 elements"},
      {R"(["c",1,2,"t",null,"d",3,4])", false, "invalid length 8, expected struct TranscriptChunkPayload with 7 elements"},
      {R"("c")", false, "invalid type: string, expected struct TranscriptChunkPayload"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error());
    // The message is compared when the read failed and a text is given, so error() is not called
    // on a result that holds a chunk.
    if (c.error && !r) EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto positional = read(R"(["c",1,2,"t",null,"d",3])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_FALSE(positional->speaker.has_value());
  EXPECT_EQ(positional->client_updated_at, 3);
}

TEST(TranscriptChunkPayload, HydrationBodyIsABareArray) {
  // The posted shape is not accepted here: this reader wants the array itself, without the object
  // around it.
  EXPECT_FALSE(read_transcript_chunk_payloads_text(R"({"chunks":[]})").has_value());
  auto empty = read_transcript_chunk_payloads_text(" [] \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Keys that a chunk does not have, such as created_at, are skipped in each element, and an
  // absent speaker reads as none.
  auto list = read_transcript_chunk_payloads_text(
      R"([{"id":"a","meeting_id":"m","created_at":"2024-01-01","start_ms":0,"end_ms":5,"text":"hi","speaker":"them","device_id":"d2","client_updated_at":9},)"
      R"({"id":"b","start_ms":5,"end_ms":9,"text":"yo","device_id":"d2","client_updated_at":9}])");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].speaker, "them");
  EXPECT_FALSE((*list)[1].speaker.has_value());

  auto one_bad = read_transcript_chunk_payloads_text(
      R"([{"id":"a","start_ms":0,"end_ms":5,"text":"hi","device_id":"d","client_updated_at":9},{"id":"b"}])");
  ASSERT_FALSE(one_bad.has_value());
  // The second element has an id, so the first field missing in declared order is start_ms.
  EXPECT_EQ(one_bad.error(), "missing field `start_ms` at [1]");
}

TEST(TranscriptChunkListItem, RowsBecomeItemsWithoutWrapOrNullSpeaker) {
  // The start goes in signed and comes out unsigned, so -250 is stored as 0. A missing speaker is
  // replaced by "unknown" when the item is made, which leaves nothing for the writer to express as
  // null.
  std::vector<TranscriptChunkListItem> items = {
      transcript_chunk_list_item("first", -250, std::nullopt),
      transcript_chunk_list_item("second", 1200, "Ana"),
  };
  EXPECT_EQ(items[0].start_ms, 0u);
  EXPECT_EQ(write_transcript_chunk_list(items),
            R"([{"text":"first","startMs":0,"speaker":"unknown"},{"text":"second","startMs":1200,"speaker":"Ana"}])");
  EXPECT_EQ(write_transcript_chunk_list({}), "[]");
}

TEST(CloudSegment, StoredListsRoundTripWithDefaults) {
  // The numbers cover a plain fraction, a negative value, an exponent and whole values. As
  // expected below, 2.0 and 0.0 keep their fraction digit and 1e-7 keeps its exponent.
  std::vector<CloudSegment> segs = {
      {"a", 0, 1200, 0.6, -0.35, 2.0},
      {"b", -5, 10, 1e-7, 0.0, 1.0},
  };
  const char* text =
      R"([{"text":"a","start_ms":0,"end_ms":1200,"no_speech_prob":0.6,"avg_logprob":-0.35,"compression_ratio":2.0},)"
      R"({"text":"b","start_ms":-5,"end_ms":10,"no_speech_prob":1e-7,"avg_logprob":0.0,"compression_ratio":1.0}])";
  EXPECT_EQ(write_cloud_segments(segs), text);
  EXPECT_EQ(write_cloud_segments({}), "[]");

  auto back = read_cloud_segments_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The stored text must survive reading and writing unchanged, so number formatting is part of
  // the format.
  EXPECT_EQ(write_cloud_segments(*back), text);

  // Only the three required keys, as an object or positionally: the quality defaults.
  for (const char* minimal : {R"([{"text":"x","start_ms":1,"end_ms":2}])", R"([["x",1,2]])"}) {
    auto r = read_cloud_segments_text(minimal);
    ASSERT_TRUE(r.has_value()) << minimal << " " << r.error();
    ASSERT_EQ(r->size(), 1u);
    // The ratio defaults to 1.0 while the other two default to 0.0, so a zero-filled segment is
    // not the same as one read from a minimal text.
    EXPECT_EQ((*r)[0].no_speech_prob, 0.0);
    EXPECT_EQ((*r)[0].avg_logprob, 0.0);
    EXPECT_EQ((*r)[0].compression_ratio, 1.0);
  }
  // The array form may stop anywhere after the three required values: five are given here, so just
  // the ratio takes its default. The integer -1 is accepted for a floating point field.
  auto partial = read_cloud_segments_text(R"([["x",1,2,0.5,-1]])");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ((*partial)[0].avg_logprob, -1.0);
  EXPECT_EQ((*partial)[0].compression_ratio, 1.0);

  // An integer ratio reads as a float and is written as one.
  auto integer = read_cloud_segments_text(R"([{"text":"x","start_ms":1,"end_ms":2,"compression_ratio":2}])");
  ASSERT_TRUE(integer.has_value());
  EXPECT_EQ(write_cloud_segments(*integer),
            R"([{"text":"x","start_ms":1,"end_ms":2,"no_speech_prob":0.0,"avg_logprob":0.0,"compression_ratio":2.0}])");
}

TEST(CloudSegment, OneBadElementMakesTheStoredListUnreadable) {
  // A default does not cover null, so the first list fails on its second element although the
  // first one is sound. Times must be integers, an array takes three to six elements, and both a
  // bare object and a second value after the list are refused.
  const char* bad[] = {
      R"([{"text":"ok","start_ms":1,"end_ms":2},{"text":"x","start_ms":1,"end_ms":2,"no_speech_prob":null}])",
      R"([{"text":"x","start_ms":0.5,"end_ms":2}])",
      R"([{"text":"x","start_ms":1,"end_ms":2,"avg_logprob":"0.1"}])",
      R"([{"start_ms":1,"end_ms":2}])",
      R"([["x",1]])",
      R"([["x",1,2,0,0,1,9]])",
      R"({"text":"x","start_ms":1,"end_ms":2})",
      R"([] [])",
  };
  for (const char* t : bad) EXPECT_FALSE(read_cloud_segments_text(t).has_value()) << t;
  // The message names the full count of six, although three elements would have been enough.
  EXPECT_EQ(read_cloud_segments_text(R"([["x",1]])").error(),
            "invalid length 2, expected struct CloudSegment with 6 elements at [0]");
}

}  // namespace
}  // namespace orvane::records
