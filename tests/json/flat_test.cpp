#include "json/flat.h"

#include <string>

#include <gtest/gtest.h>

#include "json/value.h"

namespace orvane::json {
namespace {

// Whatever the flat reader answers must be what parse() reads from the same text.
void expect_same_as_parse(const std::string& text, const std::vector<FlatMember>& members) {
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << "the flat reader took a text parse() refuses: " << doc.error();
  ASSERT_FALSE(doc->has_repeats());
  const Value& root = doc->root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.size(), members.size());
  for (const FlatMember& m : members) {
    SCOPED_TRACE(std::string(m.key));
    auto it = root.find(std::string(m.key));
    ASSERT_NE(it, root.end());
    switch (m.kind) {
      case FlatMember::Kind::string:
        ASSERT_TRUE(it->is_string());
        EXPECT_EQ(it->get<std::string>(), m.text);
        break;
      case FlatMember::Kind::integer:
        ASSERT_TRUE(it->is_number_integer());
        EXPECT_EQ(it->get<std::int64_t>(), m.integer);
        break;
      case FlatMember::Kind::boolean:
        ASSERT_TRUE(it->is_boolean());
        EXPECT_EQ(it->get<bool>(), m.integer == 1);
        break;
      case FlatMember::Kind::null: EXPECT_TRUE(it->is_null()); break;
    }
  }
}

TEST(ReadFlatObject, AnswersWhatParseReadsOrGivesUp) {
  struct Case {
    std::string text;
    bool answers;
  } cases[] = {
      {R"({})", true},
      {" \t\r\n{ } \n", true},
      {R"({"a":"x","b":-12,"c":0,"d":true,"e":false,"f":null})", true},
      {R"({ "a" : "x" , "b" : 999999999999999999 })", true},
      {R"({"a":-999999999999999999})", true},
      {R"({"a":-0})", true},
      {R"({"t":"q\" b\\ s\/ \b\f\n\r\t end"})", true},
      {"{\"t\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\",\"\xC3\xA9\":1}", true},
      {"{\"t\":\"\x7F\"}", true},
      {R"({"":""})", true},
      // Left to parse(): forms this reader does not handle...
      {R"({"t":"\u00e9"})", false},
      {R"({"k\"ey":1})", false},
      {R"({"a":{"b":1}})", false},
      {R"({"a":[1]})", false},
      {R"({"a":1.5})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1E3})", false},
      {R"({"a":1000000000000000000})", false},
      {R"({"a":1,"a":2})", false},
      {R"([])", false},
      {R"("x")", false},
      // ...and every text that parse() refuses.
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{})", false},
      {R"({"a" 1})", false},
      {R"({"a":01})", false},
      {R"({"a":-})", false},
      {R"({"a":+1})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a":nul})", false},
      {R"({"a":"x)", false},
      {R"({"a":"x\q"})", false},
      {R"({a:1})", false},
      {"{\"a\":\"x\ty\"}", false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"a\":\"\xC0\xAF\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"{\"\xFF\":1}", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\f}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto members = read_flat_object(c.text);
    EXPECT_EQ(members.has_value(), c.answers);
    if (members) expect_same_as_parse(c.text, *members);
  }
}

TEST(ReadFlatObject, FindsMembersByKey) {
  auto members = read_flat_object(R"({"meeting_id":"m1","n":3})");
  ASSERT_TRUE(members.has_value());
  const FlatMember* id = find_member(*members, "meeting_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->kind, FlatMember::Kind::string);
  EXPECT_EQ(id->text, "m1");
  EXPECT_EQ(find_member(*members, "meeting"), nullptr);
}

}  // namespace
}  // namespace orvane::json
