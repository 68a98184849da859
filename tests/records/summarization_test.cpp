/*
 * Covers the two sides of a summarization call: the request body that is written and the answer
 * that is read. Absent request options vanish from the body, while the answer may be an object
 * with keys in any order or an array in declared order. Action items inside the answer follow the
 * same reading rules, and their errors carry the item's index. The last test follows items from
 * the answer to their own written form, where missing values turn into null.
 */
#include <string>

#include <gtest/gtest.h>

#include "records/summarization.h"

namespace orvane::records {
namespace {

TEST(SummarizeRequest, OptionalKeysAreLeftOutNeverNull) {
  struct Case {
    SummarizeRequest request;
    const char* body;
  };
  // No case sets a provider, yet "openai" is in each body, so it is the default value. Optional
  // keys follow it in declared order, whatever subset is present.
  const Case cases[] = {
      {{.transcript = "You: hi\nThem: \"ok\""},
       R"({"transcript":"You: hi\nThem: \"ok\"","provider":"openai"})"},
      {{.transcript = "t", .language = "pt", .template_prompt = "## Decisions", .notes = "n"},
       R"({"transcript":"t","provider":"openai","language":"pt","template_prompt":"## Decisions","notes":"n"})"},
      // An empty text is still a value and keeps its key.
      {{.transcript = "t", .notes = ""}, R"({"transcript":"t","provider":"openai","notes":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_summarize_request(c.request), c.body);
}

TEST(SummarizeResponse, TitleIsOptionalWithAnEmptyStringKept) {
  struct Case {
    const char* body;
    std::optional<std::string> title;
  };
  // A title that is absent or null reads as no title, but "" is kept as a title. The fourth body
  // is an ordinary literal, so real line ends and a tab surround the array and must be skipped.
  const Case cases[] = {
      {R"({"summary_text":"s","action_items":[],"model_used":"m"})", std::nullopt},
      {R"({"summary_text":"s","action_items":[],"title":null,"model_used":"m"})", std::nullopt},
      {R"({"title":"","model_used":"m","action_items":[],"summary_text":"s"})", ""},
      {" \r\n[\"s\",[],null,\"m\"]\t", std::nullopt},
      {R"(["s",[],"Weekly sync","m"])", "Weekly sync"},
  };
  for (const auto& c : cases) {
    auto r = read_summarize_response_text(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
    EXPECT_EQ(r->summary_text, "s");
    EXPECT_EQ(r->model_used, "m");
    EXPECT_TRUE(r->action_items.empty());
    EXPECT_EQ(r->title, c.title) << c.body;
  }
}

TEST(SummarizeResponse, RefusedAnswersNameTheKeyOrTheRecord) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A fault inside the list is located by a zero-based index: in the first list case the second
  // item has no text, giving action_items[1]. In array form an item needs all three elements, so
  // ["a",null] is refused for its length.
  const Case cases[] = {
      {R"({"summary_text":"s","title":"t","model_used":"m"})", "missing field `action_items`"},
      {R"({"summary_text":"s","action_items":[]})", "missing field `model_used`"},
      {R"({"summary_text":"a","summary_text":"b","action_items":[],"model_used":"m"})",
       "duplicate field `summary_text`"},
      {R"({"summary_text":5,"action_items":[],"model_used":"m"})",
       "invalid type: integer, expected a string at summary_text"},
      {R"(["s",[],null])", "invalid length 3, expected struct SummarizeResponse with 4 elements"},
      {R"("s")", "invalid type: string, expected struct SummarizeResponse"},
      {R"({"summary_text":"s","action_items":[{"text":"a"},{"owner":"bo"}],"model_used":"m"})",
       "missing field `text` at action_items[1]"},
      {R"({"summary_text":"s","action_items":[["a",null]],"model_used":"m"})",
       "invalid length 2, expected struct ApiActionItem with 3 elements at action_items[0]"},
      {R"({"summary_text":"s","action_items":["a"],"model_used":"m"})",
       "invalid type: string, expected struct ApiActionItem at action_items[0]"},
  };
  for (const auto& c : cases) {
    auto r = read_summarize_response_text(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // A mistyped owner names the item and the key.
  auto owner = read_summarize_response_text(
      R"({"summary_text":"s","action_items":[{"text":"a","owner":1}],"model_used":"m"})");
  ASSERT_FALSE(owner.has_value());
  // Just the start and the end of the message are checked, so the way the key is joined to the
  // index is left open.
  EXPECT_TRUE(owner.error().starts_with("invalid type: integer, expected a string at action_items[0]"))
      << owner.error();
  EXPECT_TRUE(owner.error().ends_with("owner")) << owner.error();
  // Not JSON, or a second value after the answer.
  EXPECT_FALSE(read_summarize_response_text("summary").has_value());
  // The first object is a complete answer; the {} after it is what causes the refusal.
  EXPECT_FALSE(read_summarize_response_text(
                   R"({"summary_text":"s","action_items":[],"model_used":"m"} {})")
                   .has_value());
}

TEST(ApiActionItem, ReachesTheFrontEndWithAllThreeKeys) {
  auto r = read_summarize_response_text(
      R"({"summary_text":"s","model_used":"m","provider_extra":{"a":[1]},"action_items":[
          {"text":"Send the deck","confidence":0.9},
          {"due_date":"next Friday","owner":"Ana","text":"Book room"},
          ["Call \"Bo\"",null,"2024-05-01"]]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->action_items.size(), 3u);
  // Keys come out in declared order whatever order they arrived in, and unknown ones such as
  // confidence are dropped. The array item shows null holding the owner's place before the date.
  const char* written[] = {
      R"({"text":"Send the deck","owner":null,"due_date":null})",
      R"({"text":"Book room","owner":"Ana","due_date":"next Friday"})",
      R"({"text":"Call \"Bo\"","owner":null,"due_date":"2024-05-01"})",
  };
  // The size was asserted to be three above, so indexing both lists up to 2 stays in range.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(write_api_action_item(r->action_items[i]), written[i]);
}

}  // namespace
}  // namespace orvane::records
