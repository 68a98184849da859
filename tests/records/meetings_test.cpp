/*
 * Checks the meeting payload on its way from queued text to posted body, the pages of meetings
 * read back, and the items written for the meeting list. Payloads and pages share the same record
 * form: an object whose undeclared keys are skipped, or an array with a fixed number of places.
 * Reading yields a whole value or an error text. The writers differ in how they treat absent
 * notes: the payload leaves the key out, while the list item writes null.
 */
#include "records/meetings.h"

#include <string>

#include <gtest/gtest.h>

namespace orvane::records {
namespace {

// What the drain posts for a queued text: read it, write the record back.
std::string posted_body(std::string_view queued) {
  auto m = read_meeting_payload_text(queued);
  // Returns the refusal as text, so a row that is unexpectedly refused fails with the reason in
  // the comparison.
  if (!m) return "refused: " + m.error();
  return write_meeting_payload(*m);
}

// Absent optionals are written as null except notes, whose key disappears. An empty string is a
// value, so "notes":"" stays and can be told apart from no notes.
TEST(MeetingPayload, QueuedTextsBecomeBodiesWithExactlyTheRecordKeys) {
  struct Case { const char* queued; const char* body; };
  // Array places follow the order of the written keys: id, title, started_at, ended_at,
  // duration_ms, language, folder_id, notes, device_id, client_updated_at. Notes keep their place
  // there, as null, although the output leaves them out.
  const Case cases[] = {
      // A meeting change with status and participants: neither reaches the body.
      {R"({"client_updated_at":1700000000500,"device_id":"d1","duration_ms":60000,"ended_at":1700000060000,)"
       R"("folder_id":"f1","id":"m1","language":"en","notes":"agenda","participants":[{"name":"Ana","self":true}],)"
       R"("started_at":1700000000000,"status":"done","title":"Weekly"})",
       R"({"id":"m1","title":"Weekly","started_at":1700000000000,"ended_at":1700000060000,"duration_ms":60000,)"
       R"("language":"en","folder_id":"f1","notes":"agenda","device_id":"d1","client_updated_at":1700000000500})"},
      // Notes null or absent: left out; notes empty: kept as "".
      {R"({"id":"m1","notes":null,"status":"done","device_id":"d1","client_updated_at":5})",
       R"({"id":"m1","title":null,"started_at":null,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"device_id":"d1","client_updated_at":5})"},
      {R"({"id":"m1","device_id":"d1","client_updated_at":5})",
       R"({"id":"m1","title":null,"started_at":null,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"device_id":"d1","client_updated_at":5})"},
      {R"({"id":"m1","notes":"","device_id":"d1","client_updated_at":5})",
       R"({"id":"m1","title":null,"started_at":null,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"notes":"","device_id":"d1","client_updated_at":5})"},
      // The queued form of a new recording.
      {R"({"id":"m2","started_at":1700000000000,"status":"recording","device_id":"d1","client_updated_at":1700000000000,"folder_id":null})",
       R"({"id":"m2","title":null,"started_at":1700000000000,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"device_id":"d1","client_updated_at":1700000000000})"},
      // started_at null reads as no value and is written back as null; a key that differs
      // only in case is not the record's.
      {R"({"id":"m1","started_at":null,"Title":"X","device_id":"d1","client_updated_at":-7})",
       R"({"id":"m1","title":null,"started_at":null,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"device_id":"d1","client_updated_at":-7})"},
      // The positional form with every optional null.
      {R"( ["m1",null,null,null,null,null,null,null,"d1",5] )",
       R"({"id":"m1","title":null,"started_at":null,"ended_at":null,"duration_ms":null,"language":null,"folder_id":null,"device_id":"d1","client_updated_at":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(posted_body(c.queued), c.body) << c.queued;
}

// Three fields are required: id, device_id and client_updated_at. For them null is as bad as
// absence, while the optional started_at may be null but not a string or a number beyond the
// signed 64-bit range.
TEST(MeetingPayload, RefusesBadRequiredFieldsRepeatsAndWrongShapes) {
  struct Case { const char* text; const char* error; };
  // Rows with a null error check only that the text is refused. 5.0 and 5e3 are whole numbers in
  // value but are not written as integers, so both are refused. The arrays of 9 and 11 elements
  // lie on either side of the required 10.
  const Case cases[] = {
      {R"({"id":"m","device_id":"d"})", "missing field `client_updated_at`"},
      {R"({"id":"m","device_id":"d","client_updated_at":"5"})", "invalid type: string, expected i64 at client_updated_at"},
      {R"({"id":"m","device_id":"d","client_updated_at":5.0})", nullptr},
      {R"({"id":"m","device_id":"d","client_updated_at":5e3})", nullptr},
      {R"({"id":"m","device_id":"d","client_updated_at":null})", nullptr},
      {R"({"id":"m","client_updated_at":5})", "missing field `device_id`"},
      {R"({"id":"m","device_id":null,"client_updated_at":5})", nullptr},
      {R"({"id":"m","device_id":7,"client_updated_at":5})", nullptr},
      {R"({"device_id":"d","client_updated_at":5})", "missing field `id`"},
      {R"({"id":null,"device_id":"d","client_updated_at":5})", nullptr},
      {R"({"id":["m"],"device_id":"d","client_updated_at":5})", nullptr},
      {R"({"id":"m","device_id":"d","client_updated_at":5,"id":"n"})", "duplicate field `id`"},
      {R"({"id":"m","started_at":"1700","device_id":"d","client_updated_at":5})", nullptr},
      {R"({"id":"m","started_at":9223372036854775808,"device_id":"d","client_updated_at":5})", nullptr},
      {R"(["m",null,null,null,null,null,null,"d",5])", "invalid length 9, expected struct MeetingPayload with 10 elements"},
      {R"(["m",null,null,null,null,null,null,null,"d",5,1])", "invalid length 11, expected struct MeetingPayload with 10 elements"},
      {R"("m")", "invalid type: string, expected struct MeetingPayload"},
      {R"({"id":"m","device_id":"d","client_updated_at":5} x)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_meeting_payload_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The refusal itself is asserted above, so r.error() is valid here.
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Covers the cursor's three forms: absent and null both mean none, and a string is passed on as it
// is.
TEST(MeetingsPage, ReadsPagesAndRefusesThemWhole) {
  auto last = read_meetings_page_body(R"({"meetings":[]})");
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_TRUE(last->meetings.empty());
  EXPECT_FALSE(last->next_cursor.has_value());

  // An empty page may still carry a cursor, so an empty list alone does not mean that the pages
  // have ended.
  auto more = read_meetings_page_body(R"({"next_cursor":"c2","meetings":[],"total":3})");
  ASSERT_TRUE(more.has_value()) << more.error();
  EXPECT_EQ(more->next_cursor, "c2");

  // The first meeting is an object with an undeclared status, the second an array. In the array,
  // 1, 2, 1 are start, end and duration, and the null before "n" is the folder.
  auto two = read_meetings_page_body(
      R"({"meetings":[{"id":"a","device_id":"d","client_updated_at":1,"status":"done"},)"
      R"(["b","T",1,2,1,"pt",null,"n","d",3]],"next_cursor":null})");
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->meetings.size(), 2u);
  EXPECT_EQ(two->meetings[1].title, "T");
  EXPECT_EQ(two->meetings[1].notes, "n");
  EXPECT_EQ(two->meetings[1].language, "pt");
  EXPECT_FALSE(two->next_cursor.has_value());

  // An undeclared key given twice, its first value an object with a repeat of its own.
  auto after_repeat = read_meetings_page_body(
      R"({"x":{"id":"a","id":"b"},"x":null,"meetings":[{"id":"m1","device_id":"d","client_updated_at":1}]})");
  ASSERT_TRUE(after_repeat.has_value()) << after_repeat.error();
  EXPECT_EQ(after_repeat->meetings.at(0).id, "m1");

  struct Case { const char* body; const char* error; };
  // The array form needs both places: [[]] is refused although an object may leave next_cursor
  // out.
  const Case bad[] = {
      {R"({"next_cursor":"c"})", "missing field `meetings`"},
      {R"({"meetings":null})", "invalid type: null, expected a sequence at meetings"},
      {R"({"meetings":[{"id":"a","device_id":"d","client_updated_at":1},{"id":"b","client_updated_at":1}]})",
       "missing field `device_id` at meetings[1]"},
      {R"([[]])", "invalid length 1, expected struct MeetingsPage with 2 elements"},
      {R"([])", "invalid length 0, expected struct MeetingsPage with 2 elements"},
  };
  for (const auto& c : bad) {
    auto r = read_meetings_page_body(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // The matching array of two is accepted, with spaces around it.
  EXPECT_TRUE(read_meetings_page_body(R"( [[],"c"] )").has_value());
}

// Absent values are written as null here, notes included, so a reader of the list finds the same
// nine keys in both items.
TEST(MeetingListItem, WritesEveryKeyNullWhenNone) {
  // The fields not named take their defaults, which gives null for the optional ones and false for
  // hasSummary.
  MeetingListItem bare{.id = "m1", .started_at = 1700000000000, .status = "recording"};
  EXPECT_EQ(write_meeting_list_item(bare),
            R"({"id":"m1","title":null,"startedAt":1700000000000,"endedAt":null,"durationMs":null,)"
            R"("status":"recording","hasSummary":false,"notes":null,"folderId":null})");
  // Filled by position, so this line depends on the order in which the fields are declared. The
  // empty notes must come out as "", not null.
  MeetingListItem full{"m2", "Q3 review", 10, 70, 60, "done", true, "", "f1"};
  EXPECT_EQ(write_meeting_list({full}),
            R"([{"id":"m2","title":"Q3 review","startedAt":10,"endedAt":70,"durationMs":60,)"
            R"("status":"done","hasSummary":true,"notes":"","folderId":"f1"}])");
  EXPECT_EQ(write_meeting_list({}), "[]");
  // A lookup that finds nothing is the JSON value null, not an empty object or empty text.
  EXPECT_EQ(write_meeting_lookup(std::nullopt), "null");
  // Ties the two writers together: a found meeting has the same text as a list item.
  EXPECT_EQ(write_meeting_lookup(full), write_meeting_list_item(full));
}

}  // namespace
}  // namespace orvane::records
