/*
 * Checks the single HTTP call that asks the backend for a summary: how statuses, bodies and stalls
 * become a response or a ProxyError, what is sent, and what may appear in error texts and the log.
 * Each Proxy test starts with a saved session whose token is "tok", sets a reply for the route,
 * and goes through call(), which uses env; tests change env for a shorter time limit or an account
 * number. A reply stays in force until the next one replaces it, so one reply can serve several
 * calls.
 */
#include "summary/orvane_proxy.h"

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "util/redact.h"

namespace orvane::summary {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using Kind = ProxyError::Kind;

// The path as the server sees it, with the backend's own prefix; the log line leaves that prefix
// out.
constexpr const char* kRoute = "/backend/v1/summarize";

// AuthFixture is a base, so the session and the addresses exist before env is initialized from
// them.
struct Proxy : test::AuthFixture, ::testing::Test {
  ProxyEnv env{.session = session, .backend = addresses.backend, .timeout = 5s};
  void SetUp() override { ASSERT_TRUE(auth::save_session_file(session, {"tok", "rt", "uid"}).has_value()); }
  std::expected<records::SummarizeResponse, ProxyError> call(ProxyInput input = {.transcript = "words"}) {
    return summarize_via_proxy(env, input);
  }
};

// Only 200 is a success: 201 with the very same body is a server error. 401, 429 and 503 have
// kinds of their own and drop the body, while the other statuses keep both status and body in the
// text.
TEST_F(Proxy, AnswersByStatus) {
  const std::string ok = R"({"title":"Plan","summary_text":"S","model_used":"m","action_items":[{"text":"a"}]})";
  struct Case {
    const char* what;
    FakeReply reply;
    std::optional<ProxyError> error;  // none: success
  } cases[] = {
      {"200", {200, ok}, std::nullopt},
      {"401", {401, "expired"}, ProxyError{Kind::unauthorized}},
      {"429 body ignored", {429, "slow"}, ProxyError{Kind::rate_limited}},
      {"503 body ignored", {503, "busy"}, ProxyError{Kind::at_capacity}},
      {"201 is no success", {201, ok}, ProxyError{Kind::server, "status=201 body=" + ok, 201}},
      {"empty 500", {500, "", "text/plain"}, ProxyError{Kind::server, "status=500 body=", 500}},
  };
  for (const auto& c : cases) {
    server.reply("POST", kRoute, c.reply);
    auto got = call();
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->title, "Plan");
      EXPECT_EQ(got->action_items.size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      // The whole error is compared, so this also pins that 401, 429 and 503 leave the text and
      // the status at their defaults.
      EXPECT_EQ(got.error(), *c.error) << c.what << ": " << got.error().text;
    }
  }
}

// A placeholder, a blank and a null title all come back as no title, so a caller never has to
// judge a title that is present. A missing key is accepted as well.
TEST_F(Proxy, TitlesThatAreNotMeaningfulAreDropped) {
  for (const char* title : {R"("Untitled meeting")", R"("   ")", "null"}) {
    server.reply("POST", kRoute,
                 {200, std::string(R"({"title":)") + title + R"(,"summary_text":"S","model_used":"m","action_items":[]})"});
    auto got = call();
    ASSERT_TRUE(got.has_value()) << title;
    EXPECT_FALSE(got->title.has_value()) << title;
  }
  server.reply("POST", kRoute, {200, R"({"summary_text":"S","model_used":"m","action_items":[]})"});
  ASSERT_TRUE(call().has_value());
}

// An answer without model_used is refused although the status is 200, and the text names the
// missing field so that the cause can be seen.
TEST_F(Proxy, AnUnreadable200IsAServerError) {
  server.reply("POST", kRoute, {200, R"({"summary_text":"S","action_items":[]})"});
  auto got = call();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::server);
  EXPECT_NE(got.error().text.find("model_used"), std::string::npos) << got.error().text;
}

TEST_F(Proxy, RequestBodyHoldsOnlyWhatIsGiven) {
  server.reply("POST", kRoute, {200, R"({"summary_text":"S","model_used":"m","action_items":[]})"});
  ASSERT_TRUE(call().has_value());
  ASSERT_TRUE(call({.transcript = "t", .language = "pt", .template_prompt = "P", .notes = "N"}).has_value());
  const auto sent = server.requests("POST", kRoute);
  ASSERT_EQ(sent.size(), 2u);
  // Fields that were not given are left out, not sent as null. Comparing the raw text pins the
  // order of the keys too.
  EXPECT_EQ(sent[0].body, R"({"transcript":"words","provider":"openai"})");
  EXPECT_EQ(sent[1].body, R"({"transcript":"t","provider":"openai","language":"pt","template_prompt":"P","notes":"N"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// The result is the same error as for a 401 answer, but it is reached without any request.
TEST_F(Proxy, NoSessionSendsNothing) {
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  EXPECT_EQ(call().error(), ProxyError{Kind::unauthorized});
  EXPECT_TRUE(server.requests().empty());
}

// Work begun for one account never sends the token of the account signed in after it.
TEST_F(Proxy, ATokenStoredSinceTheWorkBeganIsNotSent) {
  // This number is out of date as soon as the new session is stored below, which is the state of
  // work that outlives its account.
  env.account = auth::account_generation(session);
  ASSERT_TRUE(
      auth::store_session(session, records::AuthSession{.id_token = "tok-b", .refresh_token = "rt-b", .user_id = "uid-b"})
          .has_value());
  EXPECT_EQ(call().error(), (ProxyError{Kind::network, std::string(auth::kAccountChangedBeforeSend)}));
  EXPECT_TRUE(server.requests().empty());

  env.account = auth::account_generation(session);  // work begun for the new account
  server.reply("POST", kRoute, {200, R"({"summary_text":"S","model_used":"m","action_items":[]})"});
  ASSERT_TRUE(call().has_value());
  // at(0) is the first request the server ever got on this route, so it also confirms that the
  // refused call sent nothing.
  EXPECT_EQ(server.requests("POST", kRoute).at(0).header("Authorization"), "Bearer tok-b");
}

TEST_F(Proxy, StallsBeforeAndAfterTheStatusLine) {
  // Far shorter than the 60 s stalls below, so both calls end by the limit and not by an answer.
  env.timeout = 300ms;
  // No answer at all within the limit: the network's fault.
  server.reply("POST", kRoute, {200, "{}", "application/json", 60s});
  auto before = call();
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind, Kind::network);
  EXPECT_NE(before.error().text.find("timed out"), std::string::npos) << before.error().text;

  // The status line came, the body did not: an unreadable 200 answer.
  server.reply("POST", kRoute, {.status = 200, .body = "{}", .body_delay = 60s});
  auto after = call();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::server);
  // The error keeps the status that did arrive, which tells this stall from the first one, where
  // no status came.
  EXPECT_EQ(after.error().status, 200);
  // Lets go of the replies the server is still holding back.
  server.release_stalls();
}

// The UTF-16 text is built with an explicit length of 6 because it contains zero bytes, at which a
// plain C string would end.
TEST_F(Proxy, ErrorBodiesAreDecodedCappedAndCarryNoKey) {
  // UTF-16LE with a byte-order mark wins over the declared charset.
  const std::string utf16{"\xFF\xFE" "o\0k\0", 6};
  server.reply("POST", kRoute, {400, utf16, "text/plain; charset=ISO-8859-1"});
  EXPECT_EQ(call().error().text, "status=400 body=ok");

  // "latin1" is windows-1252: 0x80 is the euro sign.
  server.reply("POST", kRoute, {400, "\x80", "text/plain; charset=latin1"});
  EXPECT_EQ(call().error().text, "status=400 body=\xE2\x82\xAC");

  // Providers may repeat the key in their message, and this text goes on to the page, so the key
  // must be replaced before the error is returned.
  server.reply("POST", kRoute, {400, R"({"error":"Incorrect API key provided: sk-proj-abcdefghijklmnopqrstuvwx"})"});
  const std::string redacted = call().error().text;
  EXPECT_EQ(redacted.find("sk-proj"), std::string::npos) << redacted;
  EXPECT_NE(redacted.find("[redacted]"), std::string::npos) << redacted;

  server.reply("POST", kRoute, {500, std::string(5000, 'x') + "\xC3\xA9", "text/plain"});
  const std::string capped = call().error().text;
  // The prefix is not counted against the cap, and three more bytes are allowed beyond it.
  EXPECT_LE(capped.size(), std::string("status=500 body=").size() + util::kBodyTextCap + 3);
}

TEST_F(Proxy, TheLogNamesThePathNotTheAddress) {
  server.reply("POST", kRoute, {503, ""});
  ::testing::internal::CaptureStderr();
  (void)call({.transcript = "abc", .language = "en"});
  // Capturing has to start before the call and ends here. The log may give the transcript's
  // length, the language and whether the optional parts are present, but not the host.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[orvane_proxy] POST /v1/summarize transcript_len=3 lang=Some(\"en\") template_present=false "
                     "notes_present=false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[orvane_proxy] response status=503"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

// The error code is looked for inside the text that the proxy call builds from status and body; a
// text without it comes back unchanged.
TEST(FriendlySummaryError, OwnKeyRejection) {
  EXPECT_EQ(friendly_summary_error(R"(status=400 body={"error":"byok_key_invalid"})"),
            "Your own API key was rejected by the provider. Update it in Settings \xE2\x86\x92 Preferences.");
  EXPECT_EQ(friendly_summary_error("status=500 body=oops"), "status=500 body=oops");
}

}  // namespace
}  // namespace orvane::summary
