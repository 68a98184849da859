/*
 * Checks the exact JSON text of meeting summaries and action items, comparing whole strings so
 * that key order, escaping and nulls are all fixed. Each record has a queued form, whose keys run
 * in byte order and include the meeting id, and a posted form without that id. The tests write a
 * queued text, parse it into a generic document, read a record from its root and write the posted
 * form from the result. Failures come back as an error string inside the result, and the tables of
 * refused texts compare that string word for word.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/summaries.h"

namespace orvane::records {
namespace {

// The text holds a real line break and real quotes, because this is an ordinary literal. The
// expected texts below are raw literals, so their \n and \" are the escaped two-character forms
// that the writer must produce. The object is shared by the tests and const; change a copy.
const SummaryPayload kSummary{.id = "0b7f6c1e-3a52-4e8e-9d1c-5f2a7b8c9d0e",
                              .summary_text = "## Decisions\n- \"Ship\" it",
                              .model_used = "gpt-4o-mini",
                              .generated_at = 1714000000123,
                              .device_id = "dev-1",
                              .client_updated_at = 1714000000123};

// Parses a queued text as the drain does and reads the record from the generic value.
json::Result<SummaryPayload> read_queued_summary(std::string_view text) {
  // The parsed document has to stay alive until the read is done, since the reader is given both
  // the document and its root value.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_summary_payload(*doc, doc->root());
}

// Same two steps as for summaries: a syntax error is returned unchanged, and a well-formed text
// can still be refused by the record reader.
json::Result<ActionItemPayload> read_queued_item(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_action_item_payload(*doc, doc->root());
}

TEST(SummaryForms, QueuedChangeInByteOrderPostedInDeclaredOrder) {
  // The meeting id is a separate argument because the summary record does not carry one. In the
  // output it falls between id and model_used, as byte order requires.
  const std::string queued = write_summary_queue_payload(kSummary, "m-1");
  EXPECT_EQ(queued,
            R"({"client_updated_at":1714000000123,"device_id":"dev-1","generated_at":1714000000123,)"
            R"("id":"0b7f6c1e-3a52-4e8e-9d1c-5f2a7b8c9d0e","meeting_id":"m-1","model_used":"gpt-4o-mini",)"
            R"("summary_text":"## Decisions\n- \"Ship\" it"})");
  // Reading the queued text back drops meeting_id, a key the record does not know, so the posted
  // text has six keys where the queued one has seven.
  auto back = read_queued_summary(queued);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(write_summary_payload(*back),
            R"({"id":"0b7f6c1e-3a52-4e8e-9d1c-5f2a7b8c9d0e","summary_text":"## Decisions\n- \"Ship\" it",)"
            R"("model_used":"gpt-4o-mini","generated_at":1714000000123,"device_id":"dev-1",)"
            R"("client_updated_at":1714000000123})");

  // With no model the key stays in the queued text as null; leaving it out would change the stored
  // form.
  SummaryPayload no_model = kSummary;
  no_model.model_used.reset();
  EXPECT_EQ(write_summary_queue_payload(no_model, "m-1"),
            R"({"client_updated_at":1714000000123,"device_id":"dev-1","generated_at":1714000000123,)"
            R"("id":"0b7f6c1e-3a52-4e8e-9d1c-5f2a7b8c9d0e","meeting_id":"m-1","model_used":null,)"
            R"("summary_text":"## Decisions\n- \"Ship\" it"})");
}

TEST(SummaryForms, QueuedChangeWithoutModelOrWithExtraKeysPostsTheSixKeys) {
  // Three routes to one result: a null model, an absent model, and an absent model with shuffled
  // keys and an unknown nested value. Distinct numbers, 7 and -1, would show it if the two
  // timestamps were swapped.
  const char* queued[] = {
      R"({"client_updated_at":-1,"device_id":"d","generated_at":7,"id":"i","meeting_id":"m","model_used":null,"summary_text":"s"})",
      R"({"client_updated_at":-1,"device_id":"d","generated_at":7,"id":"i","meeting_id":"m","summary_text":"s"})",
      R"({"summary_text":"s","extra":[{"x":null}],"id":"i","device_id":"d","generated_at":7,"client_updated_at":-1})",
  };
  for (const char* q : queued) {
    auto r = read_queued_summary(q);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error();
    EXPECT_EQ(write_summary_payload(*r),
              R"({"id":"i","summary_text":"s","model_used":null,"generated_at":7,"device_id":"d","client_updated_at":-1})")
        << q;
  }
  // The positional form with null in third place.
  auto pos = read_summary_payload_text(R"(["i","s",null,7,"d",-1])");
  // An array is read by position in declared order, so null has to hold the model's place: i, s,
  // null, 7, d, -1 fill the six fields from id to client_updated_at.
  ASSERT_TRUE(pos.has_value()) << pos.error();
  EXPECT_FALSE(pos->model_used.has_value());
  EXPECT_EQ(pos->client_updated_at, -1);
}

TEST(SummaryForms, RefusedSummaries) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Integers are judged by how they are written: 7e3 equals 7000 but counts as floating point. A
  // wrong type names its key after "at", while a missing or duplicate field is named in the
  // message itself. An array needs exactly six elements, so one too many is refused although an
  // unknown object key is skipped.
  const Case cases[] = {
      {R"({"id":"i","summary_text":"s","generated_at":"7","device_id":"d","client_updated_at":1})",
       "invalid type: string, expected i64 at generated_at"},
      {R"({"id":"i","summary_text":"s","generated_at":7.5,"device_id":"d","client_updated_at":1})",
       "invalid type: floating point number, expected i64 at generated_at"},
      {R"({"id":"i","summary_text":"s","generated_at":7e3,"device_id":"d","client_updated_at":1})",
       "invalid type: floating point number, expected i64 at generated_at"},
      {R"({"id":"i","summary_text":"s","generated_at":null,"device_id":"d","client_updated_at":1})",
       "invalid type: null, expected i64 at generated_at"},
      {R"({"id":"i","summary_text":"s","model_used":1,"generated_at":7,"device_id":"d","client_updated_at":1})",
       "invalid type: integer, expected a string at model_used"},
      {R"({"id":"i","summary_text":"s","generated_at":7,"client_updated_at":1})", "missing field `device_id`"},
      {R"({"id":"i","id":"j","summary_text":"s","generated_at":7,"device_id":"d","client_updated_at":1})",
       "duplicate field `id`"},
      {R"(["i","s",null,7,"d"])", "invalid length 5, expected struct SummaryPayload with 6 elements"},
      {R"(["i","s",null,7,"d",1,2])", "invalid length 7, expected struct SummaryPayload with 6 elements"},
      {R"("i")", "invalid type: string, expected struct SummaryPayload"},
  };
  for (const auto& c : cases) {
    // Both entrances, the generic value and the direct text reader, must refuse each case with the
    // same message, so a change to one has to be made in the other.
    auto queued = read_queued_summary(c.text);
    auto body = read_summary_payload_text(c.text);
    // The ASSERT lines leave the test before error() is read from a result that holds a value.
    ASSERT_FALSE(queued.has_value()) << c.text;
    ASSERT_FALSE(body.has_value()) << c.text;
    EXPECT_EQ(queued.error(), c.error) << c.text;
    EXPECT_EQ(body.error(), c.error) << c.text;
  }
  // The array alone would be a valid summary; what follows it makes the text unreadable.
  EXPECT_FALSE(read_summary_payload_text(R"(["i","s",null,7,"d",1] x)").has_value());
}

TEST(ActionItemForms, QueuedChangeAndPostedBodyInByteOrder) {
  // One item with an owner and quotes in its text, one without an owner, so that both the escaped
  // and the null output appear in the list further down.
  const ActionItemPayload owned{.id = "a-1", .text = "Send \"notes\"", .owner = "Ana", .done = false,
                                .device_id = "dev-1", .client_updated_at = 1714000000123};
  const ActionItemPayload unowned{.id = "a-2", .text = "Book room", .owner = std::nullopt, .done = true,
                                  .device_id = "dev-1", .client_updated_at = 5};
  // As with summaries, the meeting id comes in from outside the record and is written between id
  // and owner.
  const std::string queued = write_action_item_queue_payload(unowned, "m-1");
  EXPECT_EQ(queued,
            R"({"client_updated_at":5,"device_id":"dev-1","done":true,"id":"a-2","meeting_id":"m-1",)"
            R"("owner":null,"text":"Book room"})");

  auto back = read_queued_item(queued);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The posted body wraps the items in an object under "items" and leaves out meeting_id. Unlike
  // the posted summary, each item keeps byte order here, so client_updated_at comes first.
  EXPECT_EQ(write_action_items_post_body({*back}),
            R"({"items":[{"client_updated_at":5,"device_id":"dev-1","done":true,"id":"a-2","owner":null,"text":"Book room"}]})");
  // Items are written in the order of the list given, a-1 before a-2.
  EXPECT_EQ(write_action_items_post_body({owned, unowned}),
            R"({"items":[{"client_updated_at":1714000000123,"device_id":"dev-1","done":false,"id":"a-1",)"
            R"("owner":"Ana","text":"Send \"notes\""},{"client_updated_at":5,"device_id":"dev-1",)"
            R"("done":true,"id":"a-2","owner":null,"text":"Book room"}]})");
}

TEST(ActionItemForms, RefusedItems) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The done flag has no default and takes neither 1 nor null in place of a boolean. The last case
  // leaves out the owner in the positional form, which gives five elements and fails on length
  // before the shifted values matter.
  const Case cases[] = {
      {R"({"id":"i","text":"t","done":1,"device_id":"d","client_updated_at":1})",
       "invalid type: integer, expected a boolean at done"},
      {R"({"id":"i","text":"t","done":null,"device_id":"d","client_updated_at":1})",
       "invalid type: null, expected a boolean at done"},
      {R"({"id":"i","text":"t","device_id":"d","client_updated_at":1})", "missing field `done`"},
      {R"({"id":"i","text":"t","done":false,"device_id":"d","client_updated_at":1.0})",
       "invalid type: floating point number, expected i64 at client_updated_at"},
      {R"(["i","t",false,"d",1])", "invalid length 5, expected struct ActionItemPayload with 6 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_queued_item(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // With null holding the owner's place the same kind of array has six elements and is accepted.
  auto pos = read_queued_item(R"(["i","t",null,false,"d",1])");
  ASSERT_TRUE(pos.has_value()) << pos.error();
  EXPECT_FALSE(pos->owner.has_value());
}

TEST(ActionItemForms, HydratedListIsABareArray) {
  // Blanks around the list are allowed, and an empty list is a success with no items, not an
  // error.
  auto empty = read_action_item_payloads_text(" [] ");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Object and positional elements may be mixed in one list, and the unknown due_date is skipped.
  auto two = read_action_item_payloads_text(
      R"([{"id":"a","text":"x","owner":"Bo","done":true,"device_id":"d","client_updated_at":3,"due_date":"soon"},
          ["b","y",null,false,"d",4]])");
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].owner, "Bo");
  EXPECT_TRUE((*two)[0].done);
  EXPECT_EQ((*two)[1].client_updated_at, 4);

  // The posted shape is not the hydrated one; one bad element refuses the whole list.
  EXPECT_EQ(read_action_item_payloads_text(
                R"({"items":[{"id":"a","text":"x","done":true,"device_id":"d","client_updated_at":3}]})")
                .error(),
            "invalid type: map, expected a sequence");
  // Positions count from zero, so the second element is [1]. It lacks several fields, and the
  // first missing one in declared order, text, is reported.
  EXPECT_EQ(read_action_item_payloads_text(
                R"([{"id":"a","text":"x","done":true,"device_id":"d","client_updated_at":3},{"id":"b"}])")
                .error(),
            "missing field `text` at [1]");
}

TEST(ActionItemForms, FrontEndListWritesNullNotAbsent) {
  EXPECT_EQ(write_action_item_list({}), "[]");
  // This list has its own shape: keys in declared order, dueDate in camel case, and no id, device
  // or timestamp. The first item shows both optional fields as null.
  EXPECT_EQ(write_action_item_list({{.text = "Book room", .owner = std::nullopt, .due_date = std::nullopt, .done = false},
                                    {.text = "Send deck", .owner = "Ana", .due_date = "Friday", .done = true}}),
            R"([{"text":"Book room","owner":null,"dueDate":null,"done":false},)"
            R"({"text":"Send deck","owner":"Ana","dueDate":"Friday","done":true}])");
}

}  // namespace
}  // namespace orvane::records
