/*
 * Pins the exact text that passes between the shell and its pages: scripts run in the page, JSON
 * replies, refusal messages and channel references. Whole strings are compared because a page runs
 * or parses them, so one wrong quote or escape changes their meaning.
 */
#include "shell/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane::shell {
namespace {

TEST(JsLiteral, EscapesOnlyTheLineAndParagraphSeparators) {
  // U+2028 and U+2029, in UTF-8 E2 80 A8 and E2 80 A9, may stand raw in JSON, but older JavaScript
  // engines end a string literal at them. The next case uses E2 80 A7, the code point just before,
  // to show that the match is on all three bytes.
  EXPECT_EQ(js_literal("{\"a\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}"), "{\"a\":\"x\\u2028y\\u2029z\"}");
  // Other non-ASCII text, and a lone lead byte of the same sequence, stay as they are.
  EXPECT_EQ(js_literal("\"\xC3\xA9\xE2\x80\xA7\xE2\x80\""), "\"\xC3\xA9\xE2\x80\xA7\xE2\x80\"");
}

TEST(PageGlobals, LabelAndVersionAreStringLiterals) {
  // Label and version are quoted here, while the settings go in as ready JSON and default to {}.
  EXPECT_EQ(page_globals_script("main", "0.1.28", R"({"analyticsKey":""})"),
            "window.__ORVANE__ = { label: \"main\", version: \"0.1.28\", settings: {\"analyticsKey\":\"\"} };");
  // A label can never break out of its string.
  EXPECT_EQ(page_globals_script("a\"); evil(\"", "1"),
            "window.__ORVANE__ = { label: \"a\\\"); evil(\\\"\", version: \"1\", settings: {} };");
}

TEST(PageGlobals, PlatformWhenGivenAndLaunchFactsAfterThem) {
  EXPECT_EQ(page_globals_script("main", "1", "{}", "windows"),
            "window.__ORVANE__ = { label: \"main\", version: \"1\", settings: {}, platform: \"windows\" };");
  // The literal is split before "b" because a hex escape takes in as many hex digits as follow,
  // and "b" is one. The script sets a property of window.__ORVANE__, so the globals script has to
  // run first.
  EXPECT_EQ(launch_facts_script("{\"session\":{\"name\":\"a\xE2\x80\xA8" "b\"}}"),
            "window.__ORVANE__.launch = {\"session\":{\"name\":\"a\\u2028b\"}};");
}

TEST(ChannelCall, MessageAndEndMark) {
  EXPECT_EQ(channel_call(3, 0, std::string_view("{\"n\":1}")),
            "window.__orvane_channel && window.__orvane_channel(3, 0, {\"n\":1});");
  // With no message, the call passes null and a fourth argument, true. That argument tells the end
  // apart from a message whose JSON is null.
  EXPECT_EQ(channel_call(3, 7, std::nullopt),
            "window.__orvane_channel && window.__orvane_channel(3, 7, null, true);");
}

TEST(EventCalls, OneCallPerListener) {
  // One guard wraps all the calls, so a page without the handler skips them together. The payload
  // is repeated for each listener id.
  EXPECT_EQ(event_calls("pill-state", {2, 5}, "{\"x\":1}"),
            "if (window.__orvane_event) { window.__orvane_event(\"pill-state\", 2, {\"x\":1});"
            " window.__orvane_event(\"pill-state\", 5, {\"x\":1}); }");
}

TEST(Replies, OkCarriesJsonErrCarriesText) {
  // An ok value is spliced in as the JSON it already is, while an error is plain text and is
  // quoted and escaped.
  EXPECT_EQ(ok_reply("null"), "{\"ok\":null}");
  EXPECT_EQ(ok_reply("[1,\"a\"]"), "{\"ok\":[1,\"a\"]}");
  EXPECT_EQ(err_reply("bad \"key\"\n"), "{\"err\":\"bad \\\"key\\\"\\n\"}");
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

TEST(Refusal, NamesTheCommandOrTheShellOperation) {
  using nlohmann::json;
  // The name comes from "cmd" for an invoke, and from "plugin:window|" plus the action for a
  // window operation. An unknown op stands for itself, and a value with no op gives "(unknown)"
  // instead of throwing.
  EXPECT_EQ(refusal(json{{"op", "invoke"}, {"cmd", "stop_meeting"}}),
            "Command stop_meeting not allowed by ACL");
  EXPECT_EQ(refusal(json{{"op", "window"}, {"action", "hide"}}),
            "Command plugin:window|hide not allowed by ACL");
  EXPECT_EQ(refusal(json{{"op", "emit_to"}}), "Command plugin:event|emit_to not allowed by ACL");
  EXPECT_EQ(refusal(json{{"op", "whatever"}}), "Command whatever not allowed by ACL");
  EXPECT_EQ(refusal(json::array()), "Command (unknown) not allowed by ACL");
}

TEST(ChannelRef, OnlyTheExactReferenceForm) {
  using nlohmann::json;
  // The id is plain digits up to INT64_MAX. One more, 9223372036854775808, gives no id rather than
  // wrapping to a negative one. Signs, a trailing space, a missing number and a prefix in other
  // case are refused, as are values that are not strings.
  const struct {
    json value;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"__CHANNEL__:4", 4},
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:9223372036854775807", INT64_MAX},
      {"__CHANNEL__:9223372036854775808", std::nullopt},
      {"__CHANNEL__:99999999999999999999", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:+1", std::nullopt},
      {"__CHANNEL__:4 ", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__channel__:4", std::nullopt},
      {"4", std::nullopt},
      {json{{"__CHANNEL__", 4}}, std::nullopt},
      {json(4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_ref_id(c.value), c.id) << c.value.dump();
}

}  // namespace
}  // namespace orvane::shell
