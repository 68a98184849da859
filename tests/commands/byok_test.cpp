/*
 * Runs the LLM key and provider functions against the fake backend server that comes with the
 * fixture. The tests set a reply for a method and path, call the function directly with env, and
 * then look at the request the server recorded or at the error text returned. Requests go out only
 * after sign_in has saved a session file.
 */
#include "commands/byok.h"

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;

struct Byok : test::AuthFixture, ::testing::Test {
  void sign_in() { ASSERT_TRUE(auth::save_session_file(session, {"tok", "rt", "uid"}).has_value()); }
};

// Provider names are matched exactly: upper case and a trailing space are both refused. "orvane"
// can be selected as provider but takes no key. With no session saved, invalid_provider also shows
// that the name is checked before the session.
TEST_F(Byok, ProviderChecksComeBeforeAnyRequest) {
  struct Case {
    std::expected<json::Value, std::string> got;
  } cases[] = {
      {save_llm_key(env, "OPENAI", "k")}, {save_llm_key(env, "orvane", "k")}, {remove_llm_key(env, "openai ")},
      {set_llm_provider(env, "claude")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.error(), "invalid_provider");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(remove_llm_key(env, "openai").error(), "unauthenticated");  // nobody signed in
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Byok, RequestsAndTheirAnswers) {
  sign_in();
  server.reply("PUT", "/backend/v1/me/llm", {200, R"({"provider":"orvane"})"});
  EXPECT_EQ(set_llm_provider(env, "orvane").value(), json::parse_value(R"({"provider":"orvane"})").value());
  EXPECT_EQ(server.requests("PUT", "/backend/v1/me/llm")[0].body, R"({"provider":"orvane"})");

  server.reply("PUT", "/backend/v1/me/llm/keys/gemini", {200, "{}"});
  ASSERT_TRUE(save_llm_key(env, "gemini", "").has_value());
  // The empty key is sent on as an empty string, not refused locally.
  EXPECT_EQ(server.requests("PUT", "/backend/v1/me/llm/keys/gemini")[0].body, R"({"key":""})");

  // An empty 2xx answer to the DELETE is a success.
  server.reply("DELETE", "/backend/v1/me/llm/keys/openai", {204, ""});
  auto removed = remove_llm_key(env, "openai");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_TRUE(removed->is_null());

  struct Case {
    FakeReply reply;
    std::string error;
  } cases[] = {
      {{400, R"({"error":"invalid_key_format: too short"})"}, "invalid_key_format: too short"},
      {{400, "bad", "text/plain"}, "bad_request"},
      // An HTML page is not the backend's refusal: a portal or a proxy answered.
      {{400, "<html>bad</html>", "text/html"}, "network: not_backend_answer: 400 text/html"},
      {{404, ""}, "not_found"},
      {{429, ""}, "rate_limited"},
      {{503, ""}, "kill_switched"},
      {{418, "teapot", "text/plain"}, "http_418: teapot"},
  };
  // Each pass sets a new reply for the same path, so the cases share one session.
  for (const auto& c : cases) {
    server.reply("GET", "/backend/v1/me/llm", c.reply);
    EXPECT_EQ(get_llm_settings(env).error(), c.error);
  }
}

}  // namespace
}  // namespace orvane::commands
