/*
 * Checks how backend requests turn into values or errors, mostly against a fake HTTP server. The
 * ApiRequest tests save a session file, set the server's replies, make the call and then look at
 * both the result and the requests the server recorded. The remaining tests need no server: they
 * cover the error texts, the status mapping and the choice of base address.
 */
#include "sync/api_client.h"

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"

namespace orvane::sync {
using net::ApiError;
using net::api_error_from_status;

using net::api_error_from_status;
namespace {

using fakes::FakeReply;
using test::AuthFixture;

TEST(ApiErrorText, DisplayDebugAndStatusMapping) {
  // Four statuses have a kind of their own and drop the body; the other two keep status and body.
  // The quotes in the body show the difference between the two texts: display passes them through,
  // debug escapes them.
  struct {
    std::uint16_t status;
    std::string display;
    std::string debug;
  } cases[] = {
      {401, "unauthenticated", "Unauthenticated"},
      {404, "not_found", "NotFound"},
      {429, "rate_limited", "RateLimit"},
      {503, "kill_switched", "KillSwitched"},
      {500, "http_500: oops \"x\"", R"(Server(500, "oops \"x\""))"},
      {418, "http_418: oops \"x\"", R"(Server(418, "oops \"x\""))"},
  };
  for (const auto& c : cases) {
    const ApiError e = api_error_from_status(c.status, "oops \"x\"");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
  // An empty body still leaves the colon and space, a form that other tests compare against
  // exactly.
  EXPECT_EQ(ApiError::server(500, "").display(), "http_500: ");
  EXPECT_EQ(ApiError::network("down\n").display(), "network: down\n");
  EXPECT_EQ(ApiError::network("down\n").debug(), R"(Network("down\n"))");
}

struct ApiRequest : AuthFixture, ::testing::Test {
  // Not done by the fixture itself, so a test can also run signed out. A failed ASSERT in here
  // leaves only this helper, not the test that called it.
  void sign_in(const std::string& token = "tok-1") {
    ASSERT_TRUE(auth::save_session_file(session, {token, "rt-1", "uid"}).has_value());
  }
  std::vector<fakes::RecordedRequest> calls() const { return server.requests("GET", "/backend/v1/me/llm"); }
};

TEST_F(ApiRequest, RefreshesOnceAfter401AndRetriesWithTheNewToken) {
  sign_in();
  // The replies are used in order: the first request meets the 401, the retry gets the 200.
  server.script("GET", "/backend/v1/me/llm", {FakeReply{401, "expired"}, FakeReply{200, R"({"keys":[]})"}});
  server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("tok-2", "rt-2", "uid"));
  auto answer = api_request(env, "GET", "/me/llm");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ((*answer)["keys"], json::Value::array());
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[0].header("authorization"), "Bearer tok-1");
  // The retry has to carry the refreshed token; sending tok-1 again would also make two calls.
  EXPECT_EQ(calls()[1].header("authorization"), "Bearer tok-2");
}

TEST_F(ApiRequest, TwoUnauthorizedAnswersOrAFailedRefreshGiveUnauthenticated) {
  sign_in();
  // Every request now gets a 401, so the two calls are the original and its single retry, with one
  // refresh between them. A second 401 must not start another refresh.
  server.reply("GET", "/backend/v1/me/llm", FakeReply{401, ""});
  server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("tok-2", "rt-2", "uid"));
  EXPECT_EQ(api_request(env, "GET", "/me/llm").error(), ApiError::unauthenticated());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(server.requests("POST", fakes::kRefreshPath).size(), 1u);

  // The recorded requests are not cleared, so the count below goes on from 2: one more request,
  // then the refresh is refused and the call ends.
  server.reply("POST", fakes::kRefreshPath, FakeReply{400, R"({"error":{"message":"TOKEN_EXPIRED"}})"});
  EXPECT_EQ(api_request(env, "GET", "/me/llm").error(), ApiError::unauthenticated());
  EXPECT_EQ(calls().size(), 3u);  // no second request after the failed refresh
}

TEST_F(ApiRequest, StatusesAndBodiesMapToErrors) {
  sign_in();
  server.reply("DELETE", "/backend/v1/me/llm/keys/openai", FakeReply{204, ""});
  auto empty = api_request(env, "DELETE", "/me/llm/keys/openai");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  // An empty 204 answer is a success with a JSON null, not a parse error.
  EXPECT_TRUE(empty->is_null());
  // A 200 alone is not enough. HTML is refused by its content type, with status and type in the
  // message, while broken JSON under the right type gets as far as the parser and fails there.
  server.reply("GET", "/backend/v1/me/llm", FakeReply{200, "<html>", "text/html"});
  auto html = api_request(env, "GET", "/me/llm");
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().display(), "network: not_backend_answer: 200 text/html");
  server.reply("GET", "/backend/v1/me/llm", FakeReply{200, "{not json", "application/json"});
  auto garbled = api_request(env, "GET", "/me/llm");
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().display().starts_with("network: parse llm settings: ")) << garbled.error().display();

  server.reply("GET", "/backend/v1/me/llm", FakeReply{500, "boom", "text/plain"});
  EXPECT_EQ(api_request(env, "GET", "/me/llm").error().display(), "http_500: boom");
  server.reply("GET", "/backend/v1/me/llm", FakeReply{404, "whatever"});
  // Equal to an error made from an empty body, so the text of a 404 is not kept.
  EXPECT_EQ(api_request(env, "GET", "/me/llm").error(), api_error_from_status(404, ""));

  json::Value body = {{"provider", "openai"}, {"key", "sk"}};
  server.reply("PUT", "/backend/v1/me/llm/keys/openai", FakeReply{200, R"({"ok":true})"});
  ASSERT_TRUE(api_request(env, "PUT", "/me/llm/keys/openai", body).has_value());
  const auto put = server.requests("PUT", "/backend/v1/me/llm/keys/openai");
  ASSERT_EQ(put.size(), 1u);
  // The keys come out sorted, not in the order they were given above.
  EXPECT_EQ(put[0].body, R"({"key":"sk","provider":"openai"})");
  EXPECT_EQ(put[0].header("content-type"), "application/json");
}

TEST_F(ApiRequest, WithoutSessionNothingIsSent) {
  EXPECT_EQ(api_request(env, "GET", "/me/llm").error(), ApiError::unauthenticated());
  // Empty for every path, so no token refresh was tried either.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ApiRequest, UnreachableBackendIsNetwork) {
  sign_in();
  // Nothing is expected to listen on port 1, so the connection fails before there is any status to
  // map.
  addresses.backend = "http://127.0.0.1:1";
  auto answer = api_request(env, "GET", "/me/llm");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().display().starts_with("network: error sending request")) << answer.error().display();
}

TEST(ProviderKeyErrors, ByokTextOfErrors) {
  // Only a 400 whose body is a JSON object with a string under "error" yields that string. An
  // array, a number or plain text falls back to bad_request, and other errors keep their display
  // text.
  EXPECT_EQ(byok_error_text(ApiError::server(400, R"({"error":"invalid_key"})")), "invalid_key");
  EXPECT_EQ(byok_error_text(ApiError::server(400, R"(["invalid_key"])")), "bad_request");
  EXPECT_EQ(byok_error_text(ApiError::server(400, R"({"error":3})")), "bad_request");
  EXPECT_EQ(byok_error_text(ApiError::server(400, "not json")), "bad_request");
  EXPECT_EQ(byok_error_text(ApiError::server(409, "B")), "http_409: B");
  EXPECT_EQ(byok_error_text(ApiError::unauthenticated()), "unauthenticated");
  EXPECT_EQ(byok_error_text(api_error_from_status(503, "x")), "kill_switched");
}

TEST(ApiBaseUrl, EnvironmentOverridesTheSecondAddressAsItStands) {
  net::ServiceAddresses a;
  a.backend_alt = "https://alt.example";
  auto env_with = [](std::optional<std::string> v) {
    return [v](std::string_view name) { return name == "ORVANE_API_URL" ? v : std::nullopt; };
  };
  EXPECT_EQ(api_base_url(env_with(std::nullopt), a), "https://alt.example");
  // The value is taken literally: the trailing slash stays, and in the next check a variable set
  // to nothing still wins over the address.
  EXPECT_EQ(api_base_url(env_with("http://x/"), a), "http://x/");
  EXPECT_EQ(api_base_url(env_with(""), a), "");
  // The byte 0xff cannot occur in UTF-8, and such a value counts as unset.
  EXPECT_EQ(api_base_url(env_with("\xff"), a), "https://alt.example");
}

}  // namespace
}  // namespace orvane::sync
