#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"

namespace orvane::json {

// A record that exercises every kind of field: required, optional (null when none),
// omitted when none, defaulted values, and a nested list.
struct Item {
  std::string text;
  std::optional<std::string> owner;
};
struct Sample {
  std::string id;
  std::optional<std::string> title;
  std::int64_t at = 0;
  std::optional<std::string> notes;
  std::vector<Item> items;
  double ratio = 0;
  std::optional<std::string> tag;
};

template <> struct Schema<Item> {
  static constexpr std::string_view name = "Item";
  static inline const auto fields = std::make_tuple(
      required("text", &Item::text), optional("owner", &Item::owner));
};
template <> struct Schema<Sample> {
  static constexpr std::string_view name = "Sample";
  static inline const auto fields = std::make_tuple(
      required("id", &Sample::id), optional("title", &Sample::title), required("at", &Sample::at),
      omitted_when_none("notes", &Sample::notes), defaulted("items", &Sample::items, std::vector<Item>{}),
      defaulted("ratio", &Sample::ratio, 1.0), optional_default("tag", &Sample::tag));
};

struct One {
  std::vector<Item> items;
};
template <> struct Schema<One> {
  static constexpr std::string_view name = "One";
  static inline const auto fields = std::make_tuple(required("items", &One::items));
};

namespace {

Result<Sample> read_sample(std::string_view text) { return read_text<Sample>(text); }

TEST(JsonParse, RefusesWhatIsNotOneCleanValue) {
  EXPECT_TRUE(parse(" \t\r\n{} \n").has_value());
  const char* bad[] = {
      "\xEF\xBB\xBF{}",        // byte order mark
      "{} x",                  // trailing text
      "{}{}",                  // a second value
      "",                      // nothing
      "{\"a\":\"\xC3\"}",      // truncated UTF-8 in a string
      "{\"a\":1,}",            // trailing comma
      "\v{}",                  // vertical tab is not JSON whitespace
  };
  for (const char* t : bad) EXPECT_FALSE(parse(t).has_value()) << t;
}

TEST(JsonParse, ErrorsNeverQuoteTheText) {
  // The text may be a session file or a sign-in answer: its content must not reach
  // an error message.
  for (std::string bad : {std::string("{\"t\":\"SECRET\x01\"}"), std::string("{\"t\":SECRET}"),
                          std::string("{\"t\":\"SECRET"), std::string("[\"SECRET\" 1]")}) {
    auto r = parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(JsonParse, NestingLimitIs127Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("127"), std::string::npos);
  // Objects count as levels too.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  objs += "1" + std::string(128, '}');
  EXPECT_FALSE(parse(objs).has_value());
}

TEST(JsonParse, GenericValueKeepsKeysInByteOrder) {
  auto v = parse_value(R"({"b":1,"a":2,"ab":3,"B":4,"\u00e9":5})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_value(*v), "{\"B\":4,\"a\":2,\"ab\":3,\"b\":1,\"\xC3\xA9\":5}");
}

TEST(RecordRead, ObjectFormInAnyOrderSkipsUndeclaredKeys) {
  auto r = read_sample(R"({"extra":{"deep":[1,{"x":null}]},"at":-5,"Title":"skipped","id":"m1",
                           "items":[{"text":"a","owner":"bo","more":true},{"text":"b"}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "m1");
  EXPECT_EQ(r->at, -5);
  EXPECT_FALSE(r->title.has_value());  // "Title" differs in case: not the record's key
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].owner, "bo");
  EXPECT_FALSE(r->items[1].owner.has_value());
  EXPECT_EQ(r->ratio, 1.0);  // absent default
  EXPECT_FALSE(r->tag.has_value());
}

TEST(RecordRead, RepeatedKeys) {
  auto dup = read_sample(R"({"id":"a","at":1,"id":"b"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate field `id`");
  // A repeated key that the record does not declare is skipped like any other.
  EXPECT_TRUE(read_sample(R"({"id":"a","at":1,"x":1,"x":2})").has_value());
  // The replaced first value had a repeat of its own; an object read later (which the
  // allocator may place where that one was) does not inherit it.
  auto later = read_sample(R"({"x":{"text":"a","text":"b"},"x":null,"id":"c","at":1,"items":[{"text":"t"}]})");
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(later->items.at(0).text, "t");
  // Repeats inside a nested record are found too.
  auto nested = read_sample(R"({"id":"a","at":1,"items":[{"text":"x","text":"y"}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "duplicate field `text` at items[0]");
  EXPECT_EQ(read_sample(R"({"id":"a","at":1,"items":[{"text":"x","owner":1}]})").error(),
            "invalid type: integer, expected a string at items[0].owner");
}

TEST(RecordRead, MissingRequiredKeyNamesTheFirstInDeclarationOrder) {
  EXPECT_EQ(read_sample("{}").error(), "missing field `id`");
  EXPECT_EQ(read_sample(R"({"id":"a"})").error(), "missing field `at`");
  EXPECT_EQ(read_sample(R"({"id":"a","at":1,"items":[{"owner":null}]})").error(),
            "missing field `text` at items[0]");
}

TEST(RecordRead, StrictValueTypes) {
  struct Case { const char* at; bool ok; };
  const Case cases[] = {
      {"5", true},
      {"-9223372036854775808", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"5.0", false},
      {"5e0", false},
      {"\"5\"", false},
      {"true", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto r = read_sample(std::string(R"({"id":"a","at":)") + c.at + "}");
    EXPECT_EQ(r.has_value(), c.ok) << c.at;
    if (!c.ok) EXPECT_NE(r.error().find("at at"), std::string::npos) << r.error();
  }
  // A float field takes integers and exponents; a defaulted one refuses null.
  EXPECT_EQ(read_sample(R"({"id":"a","at":1,"ratio":2})")->ratio, 2.0);
  EXPECT_EQ(read_sample(R"({"id":"a","at":1,"ratio":25e-1})")->ratio, 2.5);
  EXPECT_FALSE(read_sample(R"({"id":"a","at":1,"ratio":null})").has_value());
  EXPECT_FALSE(read_sample(R"({"id":"a","at":1,"items":null})").has_value());
  EXPECT_FALSE(read_sample(R"({"id":null,"at":1})").has_value());
  EXPECT_FALSE(read_sample(R"({"id":7,"at":1})").has_value());
  // An optional field takes null as no value.
  EXPECT_FALSE(read_sample(R"({"id":"a","at":1,"title":null})")->title.has_value());
}

TEST(RecordRead, ArrayForm) {
  // Fields: id, title, at, notes, items, ratio, tag. title and notes have no default, so
  // their elements are required; items, ratio and tag may trail.
  auto full = read_sample(R"(["a",null,3,"n",[["t",null]],0.5,"x"])");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->items.at(0).text, "t");
  EXPECT_EQ(full->tag, "x");

  auto shortest = read_sample(R"(["a",null,3,null])");
  ASSERT_TRUE(shortest.has_value()) << shortest.error();
  EXPECT_EQ(shortest->ratio, 1.0);
  EXPECT_TRUE(shortest->items.empty());

  EXPECT_EQ(read_sample(R"(["a",null,3])").error(), "invalid length 3, expected struct Sample with 7 elements");
  EXPECT_EQ(read_sample(R"(["a",null,3,null,[],1,null,9])").error(),
            "invalid length 8, expected struct Sample with 7 elements");
  EXPECT_EQ(read_text<One>("[]").error(), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_sample(R"("a")").error(), "invalid type: string, expected struct Sample");
  EXPECT_EQ(read_sample(R"({"id":"a","at":1,"items":[["t"]]})").error(),
            "invalid length 1, expected struct Item with 2 elements at items[0]");
}

TEST(RecordWrite, DeclaredOrderNullAgainstOmitted) {
  Sample s{.id = "m", .title = std::nullopt, .at = -1, .notes = std::nullopt,
           .items = {{"do \"it\"", std::nullopt}}, .ratio = 1.0, .tag = std::nullopt};
  EXPECT_EQ(write(s), R"({"id":"m","title":null,"at":-1,"items":[{"text":"do \"it\"","owner":null}],"ratio":1.0,"tag":null})");
  s.notes = "";
  EXPECT_EQ(write(s), R"({"id":"m","title":null,"at":-1,"notes":"","items":[{"text":"do \"it\"","owner":null}],"ratio":1.0,"tag":null})");
  // The generic form of the same record comes out in byte order.
  EXPECT_EQ(write_value(to_generic(s)),
            R"({"at":-1,"id":"m","items":[{"owner":null,"text":"do \"it\""}],"notes":"","ratio":1.0,"tag":null,"title":null})");
}

TEST(RecordWrite, WrittenTextReadsBackAsTheSameRecord) {
  Sample s{.id = "\xE2\x82\xAC", .title = "t\n", .at = INT64_MIN, .notes = "x",
           .items = {{"a", "b"}}, .ratio = 0.1, .tag = "z"};
  auto back = read_sample(write(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(write(*back), write(s));
}

TEST(StringEscapes, ControlsShortFormsAndUtf8) {
  std::string out;
  append_string(out, "q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xC3\xA9 \xF0\x9F\x99\x82");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xC3\xA9 \xF0\x9F\x99\x82\"");
  // Malformed UTF-8 (a lone continuation byte, a truncated sequence, an overlong form,
  // a surrogate) becomes U+FFFD, so the text always reads back.
  for (std::string bad : {std::string("a\x80z"), std::string("a\xE2\x82"), std::string("\xC0\xAF"),
                          std::string("\xED\xA0\x80")}) {
    std::string t;
    append_string(t, bad);
    EXPECT_NE(t.find("\xEF\xBF\xBD"), std::string::npos) << t;
    EXPECT_TRUE(parse(t).has_value()) << t;
  }
  std::string nul;
  append_string(nul, std::string("a\0b", 3));
  EXPECT_EQ(nul, "\"a\\u0000b\"");
}

TEST(StringEscapes, TheSameAtEveryPlaceOfALongText) {
  using namespace std::string_view_literals;
  // Plain text is passed over eight bytes at a time: each byte that is not plain must be
  // found at any offset in such a word and at its edges, also next to another one.
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\0"sv, "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\x1f ", "\\u001f "},  // a blank just above a control
      {"\x01\"", "\\u0001\\\""},
      {" ~\x7f", " ~\x7f"},  // the plain bytes at the edges of the range
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short by the plain byte after it
      {"\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvw";
  for (const Case& c : cases)
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string before = plain.substr(0, at), after = plain.substr(at);
      std::string out;
      append_string(out, before + std::string(c.in) + after);
      EXPECT_EQ(out, "\"" + before + std::string(c.out) + after + "\"") << "at " << at << ": " << c.out;
    }
}

}  // namespace
}  // namespace orvane::json
