#include "auth/oauth.h"

#include <regex>

#include <gtest/gtest.h>

#include "auth/apple_oauth.h"
#include "auth/google_oauth.h"
#include "net/http.h"
#include "util/base64url.h"

namespace orvane::auth {
namespace {

TEST(OAuthQueryParam, FirstMatchDecodedPlusKept) {
  struct {
    std::optional<std::string> query;
    std::string key;
    std::optional<std::string> value;
  } cases[] = {
      {"state=a&code=x%2By+z&code=second", "code", "x+y+z"},
      {"code&code=", "code", ""},
      {"code=%FF", "code", ""},
      {"code=%zz%4", "code", "%zz%4"},
      {"Code=1", "code", std::nullopt},
      {"a%3Db=1", "a=b", std::nullopt},
      {std::nullopt, "code", std::nullopt},
      {"", "code", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_query_param(c.query, c.key), c.value) << c.query.value_or("<none>");
  }
}

TEST(OAuthValues, VerifierNonceAndChallengeForms) {
  const std::regex b64url("[A-Za-z0-9_-]{43}");
  const std::string v1 = pkce_verifier(), v2 = pkce_verifier();
  EXPECT_TRUE(std::regex_match(v1, b64url));
  EXPECT_NE(v1, v2);
  EXPECT_TRUE(std::regex_match(pkce_challenge(v1), b64url));
  // Computed apart: printf %s VERIFIER | openssl dgst -sha256 -binary | base64 (URL alphabet, no "=").
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r7wW1gFWFOEjXk"), "bwWFMyPfdG9qreDhH2lmftFx_dFeLDalzcT1gb_j68g");
  auto [raw, hashed] = apple_nonce_pair();
  EXPECT_TRUE(std::regex_match(raw, b64url));
  EXPECT_TRUE(std::regex_match(hashed, std::regex("[0-9a-f]{64}")));
}

TEST(CallbackQuery, QueryWithoutFragmentOrAnError) {
  EXPECT_EQ(callback_query("http://127.0.0.1:5/?code=1#state=2").value(), "code=1");
  EXPECT_EQ(callback_query("http://127.0.0.1:5/#code=1").value(), std::nullopt);
  EXPECT_FALSE(callback_query("not a url").has_value());
}

TEST(LoopbackListener, DeliversTheFirstAcceptedRequestOnceAndClosesItsPort) {
  auto listener = LoopbackListener::start([](std::string_view target) { return target.find("ok=1") != std::string_view::npos; });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const int port = (*listener)->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  net::Client client;

  auto stray = client.send({.url = base + "/?ok=0"});
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(stray->status, 404);
  EXPECT_FALSE((*listener)->wait(std::chrono::milliseconds(20)).has_value());

  auto page = client.send({.url = base + "/cb?ok=1&x=%20"});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Please return to the app."), std::string::npos);
  EXPECT_EQ((*listener)->wait(std::chrono::milliseconds(1000)), base + "/cb?ok=1&x=%20");

  auto second = client.send({.url = base + "/cb?ok=1&again"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ((*listener)->wait(std::chrono::milliseconds(10)), base + "/cb?ok=1&x=%20");

  listener->reset();
  EXPECT_FALSE(net::Client().send({.url = base + "/?ok=1"}).has_value());
}

TEST(GoogleAuthorization, UrlCarriesEncodedRedirectChallengeAndState) {
  net::ServiceAddresses a;
  a.google_auth = "https://accounts.example";
  a.google_client_id = "id-1.apps";
  EXPECT_EQ(google_authorization_url(a, 50123, "CHAL", "ST"),
            "https://accounts.example/o/oauth2/v2/auth?client_id=id-1.apps"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123&response_type=code"
            "&scope=openid%20email%20profile&code_challenge=CHAL&code_challenge_method=S256&state=ST");
}

TEST(AppleAuthorization, StateUrlAndCallbackParams) {
  const std::string csrf = "0123456789abcdef0123456789abcdef";
  const std::string state = apple_state_value(csrf, 50123);
  EXPECT_EQ(state.find('='), std::string::npos);
  EXPECT_EQ(util::base64url_decode(state), R"({"csrf":"0123456789abcdef0123456789abcdef","port":50123})");

  net::ServiceAddresses a;
  a.apple_auth = "https://appleid.example";
  a.apple_callback = "https://web.example";
  a.apple_service_id = "dummy";
  EXPECT_EQ(apple_authorization_url(a, "HASH", state),
            "https://appleid.example/auth/authorize?client_id=dummy"
            "&redirect_uri=https%3A%2F%2Fweb.example%2Fauth%2Fapple%2Fcallback"
            "&response_type=code%20id_token&scope=name%20email&response_mode=form_post&nonce=HASH&state=" +
                state);

  const auto params = apple_callback_params("id_token=first&&state=a+b%21&id_token=second&flag&bad=%FF");
  EXPECT_EQ(params.at("id_token"), "second");
  EXPECT_EQ(params.at("state"), "a b!");
  EXPECT_EQ(params.at("flag"), "");
  EXPECT_EQ(params.at("bad"), "\xEF\xBF\xBD");
  EXPECT_TRUE(apple_callback_params("").empty());
}

}  // namespace
}  // namespace orvane::auth
