/*
 * Checks how note templates are read from command arguments, listed, queued, posted and pulled
 * back from a list. Sections exist in two forms: a real JSON array in arguments and listings, and
 * a string holding that array's text in the payload that is queued and posted. Text made by the
 * section writer therefore gets escaped a second time inside a payload, and reading a payload
 * returns the string without looking into it. Defaults differ between the types, so a key that may
 * be missing from an argument can be required in a payload.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/templates.h"

namespace orvane::records {
namespace {

// Parses the command's argument text and reads it as the dispatcher does.
json::Result<TemplateInput> read_input(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // Syntax errors and field errors leave through the same result type, so callers see one kind of
  // failure.
  return read_template_input(*doc, doc->root());
}

TEST(TemplateSections, TitlePtLeftOutWhenNone) {
  // The three elements differ in form: an object with an unknown key, an array, and an object with
  // its keys shuffled.
  auto r = read_template_sections_text(
      R"([{"title":"Decisions","title_pt":null,"instructions":"List them","x":1},)"
      R"(["Risks",null,"Name \"owners\""],{"instructions":"i","title_pt":"Próximos","title":"Next"}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_FALSE((*r)[0].title_pt.has_value());
  EXPECT_FALSE((*r)[1].title_pt.has_value());
  // A section without title_pt loses the key altogether, unlike a template's context, which is
  // written as null. Reading null and writing nothing means the text can change in a round trip
  // while the value does not.
  EXPECT_EQ(write_template_sections(*r),
            R"([{"title":"Decisions","instructions":"List them"},)"
            R"({"title":"Risks","instructions":"Name \"owners\""},)"
            R"({"title":"Next","title_pt":"Próximos","instructions":"i"}])");
  EXPECT_EQ(write_template_sections({}), "[]");

  struct Case {
    const char* text;
    const char* error;
  };
  // Errors in a top-level list are placed by bare index, such as [1] for the second element. The
  // array form needs three elements even though title_pt is optional, so ["a","b"] is refused
  // instead of being taken as title and instructions.
  const Case cases[] = {
      {R"([{"title":"a"}])", "missing field `instructions` at [0]"},
      {R"([{"title":"a","instructions":"b"},"c"])",
       "invalid type: string, expected struct TemplateSection at [1]"},
      {R"([["a","b"]])", "invalid length 2, expected struct TemplateSection with 3 elements at [0]"},
      {R"({"title":"a","instructions":"b"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto bad = read_template_sections_text(c.text);
    ASSERT_FALSE(bad.has_value()) << c.text;
    EXPECT_EQ(bad.error(), c.error) << c.text;
  }
}

TEST(TemplateInput, DefaultsNullsAndPositionalForm) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
    std::optional<std::string> context;
    std::size_t sections;
    const char* visibility;
  };
  // Title is the one required field. Missing sections become an empty list and a missing
  // visibility becomes "private". In array form the tail may be cut off once the title is given:
  // [null,"T"] fills id and title, and the other three fields take their defaults.
  const Case cases[] = {
      {R"({"title":"T"})", std::nullopt, std::nullopt, 0, "private"},
      {R"({"id":null,"title":"T","context":null,"sections":[]})", std::nullopt, std::nullopt, 0, "private"},
      {R"({"id":"t1","title":"T","context":"c","sections":[["a",null,"b"]],"visibility":"team"})", "t1", "c", 1,
       "team"},
      {R"([null,"T"])", std::nullopt, std::nullopt, 0, "private"},
      {R"(["t1","T","c"])", "t1", "c", 0, "private"},
      {R"(["t1","T",null,[{"title":"a","instructions":"b"}],"private"])", "t1", std::nullopt, 1, "private"},
  };
  for (const auto& c : cases) {
    auto r = read_input(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // Comparing the optionals directly tells an absent value from an empty string.
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->title, "T") << c.text;
    EXPECT_EQ(r->context, c.context) << c.text;
    EXPECT_EQ(r->sections.size(), c.sections) << c.text;
    EXPECT_EQ(r->visibility, c.visibility) << c.text;
  }
}

TEST(TemplateInput, RefusedArguments) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A default fills in for an absent key, not for null: sections and visibility refuse null,
  // although id and context accept it. In ["T"] the one element falls in the place of id, which
  // leaves no title, so the length is reported. Nested faults name the key and the index, as in
  // sections[0].
  const Case cases[] = {
      {R"({"id":"t1"})", "missing field `title`"},
      {R"({"title":null})", "invalid type: null, expected a string at title"},
      {R"({"title":"T","sections":null})", "invalid type: null, expected a sequence at sections"},
      {R"({"title":"T","visibility":null})", "invalid type: null, expected a string at visibility"},
      {R"({"title":"T","sections":[{"title":"a"}]})", "missing field `instructions` at sections[0]"},
      {R"({"title":"T","sections":["a"]})", "invalid type: string, expected struct TemplateSection at sections[0]"},
      {R"({"title":"T","title":"U"})", "duplicate field `title`"},
      {R"(["T"])", "invalid length 1, expected struct TemplateInput with 5 elements"},
      {R"([null,"T",null,[],"private",1])", "invalid length 6, expected struct TemplateInput with 5 elements"},
      {R"("T")", "invalid type: string, expected struct TemplateInput"},
  };
  for (const auto& c : cases) {
    auto r = read_input(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(NoteTemplate, ListedTemplatesAndTheirWayBackAsAnArgument) {
  // The first template has no context and no sections; the second has quotes to escape and one
  // section with a title_pt and one without. The sections are filled by position as title,
  // title_pt, instructions.
  const std::vector<NoteTemplate> listed = {
      {.id = "t1", .title = "1:1", .context = std::nullopt, .sections = {}, .visibility = "private",
       .client_updated_at = 1714000000123},
      {.id = "t2", .title = "Sync", .context = "Weekly \"team\" sync",
       .sections = {{"Wins", "Vitórias", "What went well"}, {"Blockers", std::nullopt, "Who is stuck"}},
       .visibility = "private", .client_updated_at = -1},
  };
  const std::string text = write_note_templates(listed);
  // None of the values above sets is_builtin; this writer puts false in by itself. An absent
  // context is null, and empty sections are [].
  EXPECT_EQ(text,
            R"([{"id":"t1","title":"1:1","context":null,"sections":[],"visibility":"private",)"
            R"("is_builtin":false,"client_updated_at":1714000000123},)"
            R"({"id":"t2","title":"Sync","context":"Weekly \"team\" sync","sections":[)"
            R"({"title":"Wins","title_pt":"Vitórias","instructions":"What went well"},)"
            R"({"title":"Blockers","instructions":"Who is stuck"}],"visibility":"private",)"
            R"("is_builtin":false,"client_updated_at":-1}])");
  EXPECT_EQ(write_note_templates({}), "[]");

  // A listed template sent back unchanged reads as an argument; is_builtin and
  // client_updated_at are skipped.
  auto list = json::parse(text);
  ASSERT_TRUE(list.has_value());
  // Index 1 picks the second template. The value belongs to the parsed list, which has to stay
  // alive while it is read.
  auto back = read_template_input(*list, list->root().at(1));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->id, "t2");
  EXPECT_EQ(back->context, "Weekly \"team\" sync");
  // Comparing the written texts checks every section field at once, including that the second
  // section still has no title_pt.
  EXPECT_EQ(write_template_sections(back->sections), write_template_sections(listed[1].sections));
}

TEST(BuiltinTemplate, WrittenWithTitlePtAndIsBuiltinTrue) {
  // Here title_pt and context are plain texts, so an empty one is written as "" and keeps its key.
  // The optional title_pt of a section still disappears when absent.
  const std::vector<BuiltinTemplate> builtins = {
      {.id = "builtin:a", .title = "A", .title_pt = "", .context = "", .sections = {}},
      {.id = "builtin:b", .title = "B", .title_pt = "Bê", .context = "ctx\n",
       .sections = {{"S", "Ésse", "do"}, {"T", std::nullopt, "it"}}},
  };
  // The output has is_builtin true at the end and carries neither visibility nor
  // client_updated_at, unlike the listing of a user's own templates.
  EXPECT_EQ(write_builtin_templates(builtins),
            R"([{"id":"builtin:a","title":"A","title_pt":"","context":"","sections":[],"is_builtin":true},)"
            R"({"id":"builtin:b","title":"B","title_pt":"Bê","context":"ctx\n","sections":[)"
            R"({"title":"S","title_pt":"Ésse","instructions":"do"},{"title":"T","instructions":"it"}],)"
            R"("is_builtin":true}])");
}

TEST(TemplatePayload, QueuedInByteOrderPostedInDeclaredOrderSectionsAsAString) {
  // A quote and a backslash are the characters that need escaping, which makes the two levels of
  // encoding below visible.
  const std::vector<TemplateSection> sections = {{"Say \"hi\"", std::nullopt, "a\\b"}};
  const std::string sections_text = write_template_sections(sections);
  // First level: the quote becomes \" and the backslash becomes \\. This is an ASSERT because the
  // expected payloads below are built on this exact text.
  ASSERT_EQ(sections_text, R"([{"title":"Say \"hi\"","instructions":"a\\b"}])");

  const TemplatePayload payload{.id = "t1", .title = "T", .context = std::nullopt,
                                .sections_json = sections_text, .visibility = "private",
                                .client_updated_at = 1714000000123};
  const std::string queued = write_template_queue_payload(payload);
  EXPECT_EQ(queued,
            R"({"client_updated_at":1714000000123,"context":null,"id":"t1",)"
            R"("sections_json":"[{\"title\":\"Say \\\"hi\\\"\",\"instructions\":\"a\\\\b\"}]",)"
            R"("title":"T","visibility":"private"})");

  auto back = read_template_payload_text(queued);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->sections_json, sections_text);  // carried as text, not re-encoded
  // Same values, different order: the posted body starts with id and ends with client_updated_at,
  // while the queued one sorts its keys. The section string must keep its double escaping in both.
  EXPECT_EQ(write_template_payload(*back),
            R"({"id":"t1","title":"T","context":null,)"
            R"("sections_json":"[{\"title\":\"Say \\\"hi\\\"\",\"instructions\":\"a\\\\b\"}]",)"
            R"("visibility":"private","client_updated_at":1714000000123})");

  // Without context and sections_json both are posted as null.
  auto bare = read_template_payload_text(R"({"visibility":"private","title":"T","client_updated_at":-1,"id":"t1"})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // Absent keys come back as explicit nulls, so the posted body has the same six keys whatever the
  // input left out.
  EXPECT_EQ(write_template_payload(*bare),
            R"({"id":"t1","title":"T","context":null,"sections_json":null,"visibility":"private","client_updated_at":-1})");
}

TEST(TemplatePayload, RefusedPayloads) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Visibility has no default here, unlike in a command argument. With both id and visibility
  // missing, id is named because it comes first in declared order. The number 9223372036854775808
  // is one above the largest i64, so it is an invalid value, not an invalid type. A real array for
  // sections_json is refused, since that field must be a string.
  const Case cases[] = {
      {R"({"id":"t","title":"T","client_updated_at":1})", "missing field `visibility`"},
      {R"({"id":"t","title":"T","visibility":"private"})", "missing field `client_updated_at`"},
      {R"({"title":"T","client_updated_at":1})", "missing field `id`"},
      {R"({"id":"t","title":"T","visibility":"p","client_updated_at":1.5})",
       "invalid type: floating point number, expected i64 at client_updated_at"},
      {R"({"id":"t","title":"T","visibility":"p","client_updated_at":"15"})",
       "invalid type: string, expected i64 at client_updated_at"},
      {R"({"id":"t","title":"T","visibility":"p","client_updated_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at client_updated_at"},
      {R"({"id":"t","title":"T","title":"U","visibility":"p","client_updated_at":1})", "duplicate field `title`"},
      {R"({"id":"t","title":"T","sections_json":[],"visibility":"p","client_updated_at":1})",
       "invalid type: sequence, expected a string at sections_json"},
      {R"(["t","T",null,null,"p"])", "invalid length 5, expected struct TemplatePayload with 6 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_template_payload_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The third place is context and the fourth is sections_json, so "[]" here is a two-character
  // text and not an empty list.
  auto pos = read_template_payload_text(R"(["t","T",null,"[]","p",-1])");
  ASSERT_TRUE(pos.has_value()) << pos.error();
  EXPECT_EQ(pos->sections_json, "[]");
  EXPECT_EQ(pos->client_updated_at, -1);
}

TEST(TemplatesListResponse, PulledList) {
  // Unknown keys beside the list, such as cursor, are skipped, and blanks around the body are
  // accepted.
  auto r = read_templates_list_response_text(
      R"( {"cursor":"x","templates":[{"id":"t1","title":"T","context":"c","sections_json":"not json",)"
      R"("visibility":"private","client_updated_at":3}]} )");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->templates.size(), 1u);
  // The string is kept as received; only the section reader, later, finds it unreadable.
  EXPECT_EQ(r->templates[0].sections_json, "not json");
  // Pulling succeeds with unreadable sections, so whoever decodes the string later has to handle a
  // failure there.
  EXPECT_FALSE(read_template_sections_text(*r->templates[0].sections_json).has_value());

  auto empty = read_templates_list_response_text(R"({"templates":[]})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->templates.empty());

  struct Case {
    const char* body;
    const char* error;
  };
  // The bare array case is not read as a list of templates. It is taken as the positional form of
  // the response, whose single element is the list, so the object found in that place is refused
  // "at templates".
  const Case cases[] = {
      {R"({})", "missing field `templates`"},
      {R"({"templates":null})", "invalid type: null, expected a sequence at templates"},
      {R"({"templates":{}})", "invalid type: map, expected a sequence at templates"},
      {R"([{"id":"t1","title":"T","visibility":"p","client_updated_at":3}])",
       "invalid type: map, expected a sequence at templates"},
      {R"({"templates":[{"id":"t1","title":"T","visibility":"p","client_updated_at":3},{"id":"t2"}]})",
       "missing field `title` at templates[1]"},
  };
  for (const auto& c : cases) {
    auto bad = read_templates_list_response_text(c.body);
    ASSERT_FALSE(bad.has_value()) << c.body;
    EXPECT_EQ(bad.error(), c.error) << c.body;
  }
  // By the same positional rule [] is a response with zero of its one element, not an empty list
  // of templates; that is written {"templates":[]}.
  auto bare_empty = read_templates_list_response_text("[]");
  ASSERT_FALSE(bare_empty.has_value());
  // A substring search is used, so anything the message adds after these words does not matter.
  EXPECT_NE(bare_empty.error().find("invalid length 0, expected struct TemplatesListResponse with 1 element"),
            std::string::npos)
      << bare_empty.error();
}

}  // namespace
}  // namespace orvane::records
