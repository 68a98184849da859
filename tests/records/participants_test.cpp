/*
 * Pins down how the participant list and speaker timeline columns are read from and written to
 * JSON text, and how the participants view is written. Read tests pass literal text to a reader,
 * then compare the parsed records or the error. Accepted lists are written back, so elements that
 * arrive in different shapes must leave in one fixed form, while a single bad element refuses its
 * whole list. The tests share no state and can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/participants.h"

namespace orvane::records {
namespace {

// Object and array elements, both key orders, an unknown "seen" key and outer whitespace are mixed
// in one text because the reader must accept them side by side.
TEST(ParticipantsColumn, ReadsEveryShapeAndWritesItBackWithoutNulls) {
  // null and absent "self" both mean none; the array form may leave "self" off.
  auto list = read_participants_text(
      " [{\"name\":\"Ana\",\"self\":null},{\"self\":true,\"name\":\"Bo\",\"seen\":[1]},"
      "{\"name\":\"Cy\",\"self\":false},[\"Di\"],[\"Ed\",true],[\"Fa\",null],{\"name\":\"G\\u00e9\"}]\n");
  ASSERT_TRUE(list.has_value()) << list.error();
  const std::vector<Participant> expected = {
      {"Ana", std::nullopt}, {"Bo", true}, {"Cy", false}, {"Di", std::nullopt},
      {"Ed", true},          {"Fa", std::nullopt}, {"G\xC3\xA9", std::nullopt}};
  EXPECT_EQ(*list, expected);

  const std::string text =
      "[{\"name\":\"Ana\"},{\"name\":\"Bo\",\"self\":true},{\"name\":\"Cy\",\"self\":false},"
      "{\"name\":\"Di\"},{\"name\":\"Ed\",\"self\":true},{\"name\":\"Fa\"},{\"name\":\"G\xC3\xA9\"}]";
  EXPECT_EQ(write_participants_text(*list), text);
  // The queued meeting change carries the same list as a generic value.
  EXPECT_EQ(json::write_value(participants_to_value(*list)), text);
  EXPECT_EQ(write_participants_text({}), "[]");
}

TEST(ParticipantsColumn, RefusesTheWholeList) {
  // A null error means that only the refusal is checked, not its wording.
  struct Case { const char* text; const char* error; };
  const Case cases[] = {
      {R"([{"name":"a"},{"self":true}])", "missing field `name` at [1]"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name` at [0]"},
      {R"([{"name":"a","self":"true"}])", "invalid type: string, expected a boolean at [0].self"},
      {R"([{"name":null}])", nullptr},
      {R"([[]])", "invalid length 0, expected struct Participant with 2 elements at [0]"},
      {R"([["a",true,1]])", "invalid length 3, expected struct Participant with 2 elements at [0]"},
      {R"([5])", nullptr},
      {R"({"name":"a"})", nullptr},  // one participant is not a list
      {R"([{"name":"a"}] [])", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_participants_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_NE(read_participants_text("[5]").error().find("struct Participant"), std::string::npos);
}

// For "open", null and a missing value both read as no list, while [] reads as a list with no
// names. Unlike "self" above, the missing list is written back as an explicit null, so every point
// carries both keys.
TEST(SpeakerTimelineColumn, NullAndEmptyOpenListsStayDistinct) {
  auto timeline = read_speaker_timeline_text(
      R"([{"t":0,"open":null},{"open":[],"t":5},{"t":-3,"open":["a","b"]},[7],[8,null],[9,["c"]],{"t":10}])");
  ASSERT_TRUE(timeline.has_value()) << timeline.error();
  // The size must be asserted before the indexing below, which is not bounds checked.
  ASSERT_EQ(timeline->size(), 7u);
  EXPECT_FALSE((*timeline)[0].open.has_value());
  ASSERT_TRUE((*timeline)[1].open.has_value());
  EXPECT_TRUE((*timeline)[1].open->empty());
  EXPECT_EQ(write_speaker_timeline_text(*timeline),
            R"([{"t":0,"open":null},{"t":5,"open":[]},{"t":-3,"open":["a","b"]},{"t":7,"open":null},)"
            R"({"t":8,"open":null},{"t":9,"open":["c"]},{"t":10,"open":null}])");
  // The reader does not ask for sorted names or distinct consecutive points.
  auto loose = read_speaker_timeline_text(R"([{"t":1,"open":["b","a","a"]},{"t":1,"open":["b","a","a"]}])");
  ASSERT_TRUE(loose.has_value());
  EXPECT_EQ((*loose)[0], (*loose)[1]);
}

TEST(SpeakerTimelineColumn, RefusesTheWholeList) {
  struct Case { const char* text; const char* error; };
  // "t" takes only integer literals within the signed 64-bit range: 1e3 is refused although it
  // equals 1000, and 9223372036854775808 is one above the maximum. The index in an error is the
  // position of the failing element, so [1] means that element [0] was read without complaint.
  const Case cases[] = {
      {R"([{"t":1,"open":null},{"open":["a"]}])", "missing field `t` at [1]"},
      {R"([{"t":1.5}])", "invalid type: floating point number, expected i64 at [0].t"},
      {R"([{"t":1e3}])", nullptr},
      {R"([{"t":"5"}])", nullptr},
      {R"([{"t":9223372036854775808}])", nullptr},
      {R"([{"t":null}])", nullptr},
      {R"([{"t":1,"open":["a",1]}])", nullptr},
      {R"([{"t":1,"open":"a"}])", nullptr},
      {R"([{"t":1,"t":2}])", "duplicate field `t` at [0]"},
      {R"([[]])", "invalid length 0, expected struct MicPoint with 2 elements at [0]"},
      {R"([[1,null,2]])", "invalid length 3, expected struct MicPoint with 2 elements at [0]"},
      {R"(["t"])", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_speaker_timeline_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.error) EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_NE(read_speaker_timeline_text(R"(["t"])").error().find("struct MicPoint"), std::string::npos);
  EXPECT_NE(read_speaker_timeline_text(R"([{"t":1,"open":["a",1]}])").error().find("open[1]"),
            std::string::npos);
}

TEST(ParticipantsViewWrite, AlwaysBothKeys) {
  EXPECT_EQ(write_participants_view({}), R"({"participants":[],"themName":null})");
  // The quotes inside the name check escaping in both places where the name is written.
  ParticipantsView view{{{"Me", true}, {"Zoë \"Z\"", false}, {"Guest", std::nullopt}}, "Zoë \"Z\""};
  EXPECT_EQ(write_participants_view(view),
            "{\"participants\":[{\"name\":\"Me\",\"self\":true},{\"name\":\"Zo\xC3\xAB \\\"Z\\\"\",\"self\":false},"
            "{\"name\":\"Guest\"}],\"themName\":\"Zo\xC3\xAB \\\"Z\\\"\"}");
}

}  // namespace
}  // namespace orvane::records
