#include "auth/oauth.h"

#include <functional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "auth/apple_oauth.h"
#include "auth/auth_fixture.h"
#include "auth/google_oauth.h"
#include "json/value.h"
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

TEST(LoopbackListener, DeliversTheFirstRequestWithTheStateOnceAndClosesItsPort) {
  auto listener =
      LoopbackListener::start([](std::optional<std::string_view> query) { return oauth_query_param(query, "state"); });
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const int port = (*listener)->port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  net::Client client;

  auto early = client.send({.url = base + "/?state="});
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->status, 404) << "no state is expected yet";
  (*listener)->expect_state("S1");
  for (const char* stray : {"/?state=S2", "/?state=s1", "/cb?state=S1", "/?error=x", "/favicon.ico"}) {
    auto answer = client.send({.url = base + stray});
    ASSERT_TRUE(answer.has_value()) << stray;
    EXPECT_EQ(answer->status, 404) << stray;
  }
  EXPECT_FALSE((*listener)->wait(std::chrono::milliseconds(20)).has_value());

  auto page = client.send({.url = base + "/?x=%20&state=S%31"});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Please return to the app."), std::string::npos);
  EXPECT_EQ((*listener)->wait(std::chrono::milliseconds(1000)), base + "/?x=%20&state=S%31");

  auto second = client.send({.url = base + "/?state=S1&again"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ((*listener)->wait(std::chrono::milliseconds(10)), base + "/?x=%20&state=S%31");

  listener->reset();
  EXPECT_FALSE(net::Client().send({.url = base + "/?state=S1"}).has_value());
}

// A query value of an authorization address.
std::string url_param(const std::string& url, std::string_view key) {
  return oauth_query_param(callback_query(url).value_or(std::nullopt), key).value_or("");
}

// One provider's sign-in as the browser sees it: where its callback goes, and what a
// good callback carries beside the state.
struct Provider {
  std::string name;
  std::string good;  // the answer of a sign-in the user allowed
  std::function<std::string(const std::string& url)> origin;
  std::function<std::expected<records::AuthSession, std::string>(test::AuthFixture&, const OpenBrowser&)> sign_in;
};

template <class Error>
std::expected<records::AuthSession, std::string> with_text(std::expected<records::AuthSession, Error> session) {
  if (!session) return std::unexpected(session.error().text());
  return *std::move(session);
}

std::vector<Provider> providers() {
  const OAuthOptions patient{.callback_timeout = std::chrono::seconds(60)};
  return {
      {"google", "code=c",
       [](const std::string& url) { return url_param(url, "redirect_uri"); },
       [patient](test::AuthFixture& f, const OpenBrowser& browser) {
         return with_text(google_sign_in(f.env, browser, patient));
       }},
      {"apple", "id_token=apple.id.token",
       [](const std::string& url) {
         const auto state = json::parse_value(util::base64url_decode(url_param(url, "state")).value_or("{}"));
         return "http://127.0.0.1:" + std::to_string(state.value_or(json::Value()).value("port", 0));
       },
       [patient](test::AuthFixture& f, const OpenBrowser& browser) {
         return with_text(apple_sign_in(f.env, browser, patient));
       }},
  };
}

// Only the callback that carries the attempt's state is taken, an error callback too:
// any other is answered 404 and the attempt goes on waiting. "STATE" stands for the
// attempt's state, "GOOD" for the provider's good answer.
TEST(OAuthCallback, EveryCallbackMustCarryTheAttemptsState) {
  struct {
    std::vector<std::string> refused;  // sent first, each answered 404
    std::string last;                  // the callback that ends the attempt
    std::string error;                 // its failure, empty for a sign-in
  } cases[] = {
      {{"error=access_denied"}, "state=STATE&GOOD", ""},
      {{"error=access_denied&state=wrong", "error=access_denied&state="}, "state=STATE&GOOD", ""},
      {{"GOOD&state=wrong", "GOOD"}, "state=STATE&GOOD", ""},
      {{}, "state=STATE&error=access_denied", "sign-in was not allowed in the browser: access_denied"},
      {{"error=access_denied"}, "error=user_cancelled&GOOD&state=STATE",
       "sign-in was not allowed in the browser: user_cancelled"},
  };
  for (const Provider& p : providers()) {
    for (const auto& c : cases) {
      test::AuthFixture f;
      f.server.reply("POST", "/google/token", fakes::FakeReply{200, R"({"id_token":"google.id.token"})"});
      f.server.reply("POST", fakes::kIdpPath,
                     fakes::firebase_sign_in_reply(fakes::id_token_for(f.now_s() + 3600), "rt", "uid-" + p.name));
      const std::string where = p.name + " " + c.last;
      auto browser = [&](const std::string& url) -> std::expected<void, std::string> {
        const auto fill = [&](std::string query) {
          // The good answer first: a state could hold the letters GOOD, never the other way round.
          for (auto [from, to] : {std::pair<std::string, std::string>{"GOOD", p.good}, {"STATE", url_param(url, "state")}}) {
            if (auto at = query.find(from); at != std::string::npos) query.replace(at, from.size(), to);
          }
          return p.origin(url) + "/?" + query;
        };
        for (const std::string& query : c.refused) {
          auto answer = net::Client().send({.url = fill(query)});
          EXPECT_EQ(answer ? answer->status : 0, 404) << where << ": " << query;
        }
        auto answer = net::Client().send({.url = fill(c.last)});
        EXPECT_EQ(answer ? answer->status : 0, 200) << where;
        return {};
      };
      auto session = p.sign_in(f, browser);
      const std::string outcome = session ? "signed in as " + session->user_id : session.error();
      EXPECT_EQ(outcome, c.error.empty() ? "signed in as uid-" + p.name : c.error) << where;
      if (!c.error.empty()) {
        EXPECT_TRUE(f.server.requests("POST", "/google/token").empty()) << where << ": no code is exchanged";
        EXPECT_TRUE(f.server.requests("POST", fakes::kIdpPath).empty()) << where;
      }
    }
  }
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
