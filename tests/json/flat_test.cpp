/*
 * Holds read_flat_object, which reads a one-level JSON object into a list of members, to the full
 * parser. For each text it either answers, and then expect_same_as_parse compares every member
 * with what parse() reads, or gives up with no value, both for forms it leaves to parse() and for
 * malformed text. Repeated keys are tested in small and large objects, with read_text<Keyed> as
 * the witness that the full reader reports them. find_member is checked last.
 */
#include "json/flat.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "json/value.h"

namespace orvane::json {

// A record of one key: what the full reader says of a repeat of it.
struct Keyed {
  std::int64_t id = 0;
};
// Only `id` is declared, so read_text<Keyed> skips the other keys, and a duplicate error can only
// be about `id`.
template <> struct Schema<Keyed> {
  static constexpr std::string_view name = "Keyed";
  static inline const auto fields = std::make_tuple(required("id", &Keyed::id));
};

namespace {

// Whatever the flat reader answers must be what parse() reads from the same text.
void expect_same_as_parse(const std::string& text, const std::vector<FlatMember>& members) {
  // The assertions in this helper end the helper, not the test that called it; the caller goes on
  // to its next case.
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << "the flat reader took a text parse() refuses: " << doc.error();
  ASSERT_FALSE(doc->has_repeats());
  const Value& root = doc->root();
  ASSERT_TRUE(root.is_object());
  // With equal sizes and no repeats, finding each flat member in the parsed object proves that the
  // parsed one has no extra key either.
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
        // A boolean travels in the integer field, with 1 for true.
        EXPECT_EQ(it->get<bool>(), m.integer == 1);
        break;
      case FlatMember::Kind::null: EXPECT_TRUE(it->is_null()); break;
    }
  }
}

TEST(ReadFlatObject, AnswersWhatParseReadsOrGivesUp) {
  struct Case {
    std::string text;
    // False covers both giving up and refusing: the reader returns no value in either case and
    // does not say which it was.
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
    // Compared even when an answer was not expected, so a wrongly accepted text also shows what
    // was read from it.
    if (members) expect_same_as_parse(c.text, *members);
  }
}

// `n` members "f0":0, "f1":1, ..., each after a comma.
std::string fillers(int n) {
  // The leading comma lets the result follow a first member directly: fillers(2) gives
  // ,"f0":0,"f1":1 and the caller adds the braces.
  std::string out;
  for (int i = 0; i < n; ++i) out += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
  return out;
}

TEST(ReadFlatObject, GivesUpOnARepeatedKeyWhereverItIs) {
  // 3 and 2000 extra members, so that finding repeats is tried at both sizes whatever method the
  // reader uses for each.
  const std::string few = fillers(3), many = fillers(2000);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"adjacent among few", R"({"id":1,"id":2)" + few + "}"},
      {"apart among few", R"({"a":0,"id":1)" + few + R"(,"id":2})"},
      {"early among many", R"({"id":1,"id":2)" + many + "}"},
      {"late among many", R"({"a":0)" + many + R"(,"id":1,"id":2})"},
      {"first and last among many", R"({"id":1)" + many + R"(,"id":2})"},
      {"three times among many", R"({"id":1)" + many + R"(,"id":2,"id":3})"},
      // A key written with an escape is left to parse(), which sees that it spells "id".
      {"escaped among few", R"({"id":1,"\u0069d":2})"},
      {"escaped among many", R"({"id":1)" + many + R"(,"\u0069\u0064":2})"},
  };
  for (const Case& c : cases) {
    // The flat reader does not name the repeat, it only gives up; the full reader run on the same
    // text has to produce the error.
    EXPECT_FALSE(read_flat_object(c.text).has_value()) << c.name;
    auto full = read_text<Keyed>(c.text);
    ASSERT_FALSE(full.has_value()) << c.name;
    EXPECT_EQ(full.error(), "duplicate field `id`") << c.name;
  }

  // Keys that only share a start, differ in case or by a space are not repeats.
  const std::string distinct = R"({"id":1,"i":2,"idx":3,"ID":4,"id ":5,"":6)";
  for (const std::string& filler : {few, many}) {
    const std::string text = distinct + filler + "}";
    auto members = read_flat_object(text);
    ASSERT_TRUE(members.has_value()) << text.size();
    // Six keys in `distinct` plus one for each comma in the filler: 9 members with `few`, 2006
    // with `many`.
    EXPECT_EQ(members->size(), static_cast<std::size_t>(6 + std::count(filler.begin(), filler.end(), ',')));
    expect_same_as_parse(text, *members);
    auto full = read_text<Keyed>(text);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->id, 1);
  }
}

TEST(ReadFlatObject, FindsMembersByKey) {
  auto members = read_flat_object(R"({"meeting_id":"m1","n":3})");
  ASSERT_TRUE(members.has_value());
  const FlatMember* id = find_member(*members, "meeting_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->kind, FlatMember::Kind::string);
  EXPECT_EQ(id->text, "m1");
  // "meeting" is only the start of "meeting_id"; a key must match whole, and a miss is a null
  // pointer.
  EXPECT_EQ(find_member(*members, "meeting"), nullptr);
}

}  // namespace
}  // namespace orvane::json
