#include "auth/firebase.h"

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "json/value.h"

namespace orvane::auth {
namespace {

using fakes::FakeReply;
using test::AuthFixture;

TEST(FirebaseEmail, SignInSendsTheCredentialsAsTypedAndBuildsTheSession) {
  AuthFixture f;
  const std::string token = fakes::id_token_for(f.now_s() + 3600, "a@b.c");
  f.server.reply("POST", fakes::kSignInPath, fakes::firebase_sign_in_reply(token, "rt", "uid-1", "3600", "a@b.c"));
  auto session = firebase_sign_in_with_password(f.env, " A@b.c ", "pw\"1");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->user_id, "uid-1");
  EXPECT_EQ(session->email, "a@b.c");
  EXPECT_EQ(session->expires_at, f.now_s() + 3570);

  const auto sent = f.server.requests("POST", fakes::kSignInPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":" A@b.c ","password":"pw\"1","returnSecureToken":true})");
  EXPECT_EQ(sent[0].query_param("key"), f.addresses.firebase_api_key);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  // Sign-in does not store the session; the command does.
  EXPECT_FALSE(std::filesystem::exists(f.session_path()));
}

TEST(FirebaseEmail, RefusalsAndBadAnswersGiveTheirTexts) {
  AuthFixture f;
  struct {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply{400, R"({"error":{"message":"INVALID_PASSWORD"}})"},
       "http_error: HTTP status client error (400 Bad Request): INVALID_PASSWORD"},
      {FakeReply{400, R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account )"
                      R"(has been temporarily disabled due to many failed login attempts."}})"},
       "http_error: HTTP status client error (400 Bad Request): TOO_MANY_ATTEMPTS_TRY_LATER"},
      {FakeReply{400, R"({"error":{"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})"},
       "http_error: HTTP status client error (400 Bad Request): WEAK_PASSWORD"},
      // Only a code of capitals is kept: nothing else of the body reaches a text or the log.
      {FakeReply{400, R"({"error":{"message":"a@b.c is <b>taken</b>"}})"},
       "http_error: HTTP status client error (400 Bad Request)"},
      {FakeReply{400, R"({"error":{"message":"EMAIL_EXISTS@a@b.c"}})"},
       "http_error: HTTP status client error (400 Bad Request)"},
      {FakeReply{400, "not json"}, "http_error: HTTP status client error (400 Bad Request)"},
      {FakeReply{503, "down"}, "http_error: HTTP status server error (503 Service Unavailable)"},
      {FakeReply{200, R"({"idToken":"t","refreshToken":"r","localId":"u"})"}, "http_error: error decoding response body"},
      {FakeReply{200, "not json"}, "http_error: error decoding response body"},
      {fakes::firebase_sign_in_reply("t", "r", "u", "36oo"),
       "auth_error: parse expires_in: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    f.server.reply("POST", fakes::kSignUpPath, c.reply);
    auto session = firebase_sign_up(f.env, "a@b.c", "pw");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text(), c.text);
    EXPECT_EQ(session.error().text().find(f.addresses.firebase_api_key), std::string::npos);
  }
  f.addresses.firebase_auth = "http://127.0.0.1:1";
  EXPECT_EQ(firebase_sign_up(f.env, "a@b.c", "pw").error().text(), "http_error: error sending request");
}

TEST(FirebaseRefresh, WithoutSessionNothingIsSent) {
  AuthFixture f;
  EXPECT_EQ(refresh_tokens(f.env).error().text(), "not_signed_in");
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(FirebaseRefresh, ExchangesTheRefreshTokenAndStoresTheNewSession) {
  AuthFixture f;
  ASSERT_TRUE(save_session_file(f.session, {"old-id", "old rt&x", "uid-1"}).has_value());
  f.server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("new-id", "new-rt", "uid-1", "3600"));
  auto session = refresh_tokens(f.env);
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_FALSE(session->email.has_value());
  EXPECT_EQ(session->expires_at, f.now_s() + 3570);

  const auto sent = f.server.requests("POST", fakes::kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=old+rt%26x");
  EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(load_session_file(f.session)->value(), (records::StoredSession{"new-id", "new-rt", "uid-1"}));
}

// What the service answers a refresh with after a password change elsewhere or a
// revocation (which the emulator does not do), and beside it the answers that may pass.
TEST(FirebaseRefresh, ARefusalForGoodEndsTheSessionAndAPassingFailureKeepsIt) {
  struct {
    FakeReply reply;
    std::string text;
    bool ends;
  } cases[] = {
      {FakeReply{400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED","status":"INVALID_ARGUMENT"}})"},
       "session_ended: TOKEN_EXPIRED", true},
      {FakeReply{400, R"({"error":{"message":"USER_DISABLED"}})"}, "session_ended: USER_DISABLED", true},
      {FakeReply{400, R"({"error":{"message":"USER_NOT_FOUND"}})"}, "session_ended: USER_NOT_FOUND", true},
      {FakeReply{400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})"}, "session_ended: INVALID_REFRESH_TOKEN",
       true},
      {FakeReply{503, R"({"error":{"message":"USER_DISABLED"}})"},
       "http_error: HTTP status server error (503 Service Unavailable): USER_DISABLED", false},
      {FakeReply{500, "oops"}, "http_error: HTTP status server error (500 Internal Server Error)", false},
      {FakeReply{429, ""}, "http_error: HTTP status client error (429 Too Many Requests)", false},
      {FakeReply{400, R"({"error":{"message":"QUOTA_EXCEEDED"}})"},
       "http_error: HTTP status client error (400 Bad Request): QUOTA_EXCEEDED", false},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    std::vector<std::string> announced;
    f.session.ended->announce = [&](std::string_view code) { announced.emplace_back(code); };
    ASSERT_TRUE(save_session_file(f.session, {"old-id", "old-rt", "uid-1"}).has_value());
    f.server.reply("POST", fakes::kRefreshPath, c.reply);
    testing::internal::CaptureStderr();
    auto refreshed = refresh_tokens(f.env);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().text(), c.text);
    EXPECT_EQ(refreshed.error().kind == AuthError::Kind::ended, c.ends) << c.text;
    EXPECT_EQ(log.find("old-rt"), std::string::npos) << log;
    if (c.ends) {
      EXPECT_EQ(load_session_file(f.session)->has_value(), false) << c.text;
      EXPECT_EQ(ended_session_code(f.session), refreshed.error().code);
      // Who it was stays known for the texts that name the account; its token does not.
      EXPECT_EQ(ended_session(f.session), (records::StoredSession{"old-id", "", "uid-1"}));
      EXPECT_EQ(announced, std::vector<std::string>{refreshed.error().code});
      // No request goes out with the ended token again.
      EXPECT_EQ(refresh_tokens(f.env).error().text(), "not_signed_in");
      EXPECT_EQ(f.server.requests("POST", fakes::kRefreshPath).size(), 1u);
      // The next sign-in's session clears the note.
      ASSERT_TRUE(store_session(f.session, records::AuthSession{.id_token = "id", .refresh_token = "rt",
                                                                .user_id = "uid-1"})
                      .has_value());
      EXPECT_EQ(ended_session_code(f.session), std::nullopt);
    } else {
      EXPECT_EQ(load_session_file(f.session)->value(), (records::StoredSession{"old-id", "old-rt", "uid-1"}));
      EXPECT_EQ(refreshed.error().unreachable, c.reply.status != 400) << c.text;
      EXPECT_TRUE(announced.empty());
      EXPECT_EQ(ended_session_code(f.session), std::nullopt);
    }
  }
}

TEST(FirebaseRefresh, ASignInWhileTheRefusalWasOnItsWayKeepsItsSession) {
  AuthFixture f;
  ASSERT_TRUE(save_session_file(f.session, {"old-id", "old-rt", "uid-1"}).has_value());
  f.server.on("POST", fakes::kRefreshPath, [&](const fakes::RecordedRequest&) {
    EXPECT_TRUE(save_session_file(f.session, {"new-id", "new-rt", "uid-1"}).has_value());
    return FakeReply{400, R"({"error":{"message":"USER_DISABLED"}})"};
  });
  EXPECT_EQ(refresh_tokens(f.env).error().text(), "session_ended: USER_DISABLED");
  EXPECT_EQ(load_session_file(f.session)->value(), (records::StoredSession{"new-id", "new-rt", "uid-1"}));
  EXPECT_EQ(ended_session_code(f.session), std::nullopt);
}

TEST(FirebaseRefresh, AnUnreachableServiceKeepsTheSession) {
  AuthFixture f;
  ASSERT_TRUE(save_session_file(f.session, {"old-id", "old-rt", "uid-1"}).has_value());
  f.addresses.firebase_token = "http://127.0.0.1:1";
  auto refreshed = refresh_tokens(f.env);
  EXPECT_EQ(refreshed.error().text(), "http_error: error sending request");
  EXPECT_TRUE(refreshed.error().unreachable);
  EXPECT_EQ(load_session_file(f.session)->value(), (records::StoredSession{"old-id", "old-rt", "uid-1"}));
}

// A captive portal's or a proxy's page in the service's place, whatever its status or
// type, is no answer of the service: every call is out of reach, as with no network,
// and no refusal is read into it (the stored session stays, nothing is announced).
TEST(FirebaseCalls, APortalsOrAProxysPageIsOutOfReachInEveryCall) {
  constexpr const char* kPage = "<!DOCTYPE html><html><body>Log in to the hotel Wi-Fi</body></html>";
  struct {
    const char* name;
    FakeReply reply;
    std::string text;
  } answers[] = {
      {"portal 200", FakeReply{200, kPage, "text/html; charset=utf-8"}, "http_error: not_backend_answer: 200 text/html"},
      {"proxy 403", FakeReply{403, kPage, "text/html"}, "http_error: not_backend_answer: 403 text/html"},
      {"511 network authentication", FakeReply{511, kPage, "text/html"},
       "http_error: not_backend_answer: 511 text/html"},
      {"page typed as JSON", FakeReply{200, kPage}, "http_error: not_backend_answer: 200 markup body"},
      {"refusal-looking page", FakeReply{400, R"(<p>{"error":{"message":"USER_DISABLED"}}</p>)", "text/plain"},
       "http_error: not_backend_answer: 400 markup body"},
  };
  enum class Call { sign_up, sign_in, google, refresh };
  for (const auto& a : answers) {
    for (Call call : {Call::sign_up, Call::sign_in, Call::google, Call::refresh}) {
      SCOPED_TRACE(std::string(a.name) + " / call " + std::to_string(static_cast<int>(call)));
      AuthFixture f;
      std::vector<std::string> announced;
      f.session.ended->announce = [&](std::string_view code) { announced.emplace_back(code); };
      ASSERT_TRUE(save_session_file(f.session, {"old-id", "old-rt", "uid-1"}).has_value());
      for (const char* path : {fakes::kSignUpPath, fakes::kSignInPath, fakes::kIdpPath, fakes::kRefreshPath}) {
        f.server.reply("POST", path, a.reply);
      }
      auto answer = call == Call::sign_up  ? firebase_sign_up(f.env, "a@b.c", "pw-1")
                    : call == Call::sign_in ? firebase_sign_in_with_password(f.env, "a@b.c", "pw-1")
                    : call == Call::google  ? firebase_sign_in_with_idp(f.env, GoogleIdp{}, "hdr.body.sig")
                                            : refresh_tokens(f.env);
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().text(), a.text);
      EXPECT_TRUE(answer.error().unreachable);
      EXPECT_EQ(answer.error().code, "");
      EXPECT_EQ(f.server.requests().size(), 1u);
      EXPECT_EQ(load_session_file(f.session)->value(), (records::StoredSession{"old-id", "old-rt", "uid-1"}));
      EXPECT_EQ(ended_session_code(f.session), std::nullopt);
      EXPECT_TRUE(announced.empty());
    }
  }
}

TEST(FirebaseIdp, ExchangeBodyEncodesTheTokenAndCarriesTheNonce) {
  AuthFixture f;
  f.server.reply("POST", fakes::kIdpPath, fakes::firebase_sign_in_reply("t", "r", "uid-g"));
  ASSERT_TRUE(firebase_sign_in_with_idp(f.env, GoogleIdp{}, "hdr.body.sig").has_value());
  ASSERT_TRUE(firebase_sign_in_with_idp(f.env, AppleIdp{"raw-nonce"}, "x&providerId=evil").has_value());
  const auto sent = f.server.requests("POST", fakes::kIdpPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            R"({"postBody":"id_token=hdr.body.sig&providerId=google.com","requestUri":"http://localhost",)"
            R"("returnIdpCredential":true,"returnSecureToken":true})");
  // A token cannot add parameters of its own to the exchange.
  auto apple = json::parse_value(sent[1].body);
  ASSERT_TRUE(apple.has_value());
  EXPECT_EQ((*apple)["postBody"], "id_token=x%26providerId%3Devil&providerId=apple.com&nonce=raw-nonce");
}

// Over an e-mail that has an account with a password, Firebase answers with success but
// no tokens, asking the user to confirm by signing in that way: said as such. With
// tokens, or without the flag, the answer is read as any other.
TEST(FirebaseIdp, AnEmailThatHasAPasswordAccountIsSaidSo) {
  AuthFixture f;
  const std::string asks =
      R"({"kind":"identitytoolkit#VerifyAssertionResponse","providerId":"google.com","email":"a@b.c",)"
      R"("emailVerified":true,"needConfirmation":true,"verifiedProvider":["password"],"oauthIdToken":"g"})";
  struct {
    const char* name;
    FakeReply reply;
    std::string outcome;
  } cases[] = {
      {"confirmation asked, no tokens", FakeReply{200, asks},
       "auth_error: this e-mail already has an account with a password: sign in with the e-mail and password "
       "instead"},
      {"confirmation asked with tokens",
       FakeReply{200, R"({"needConfirmation":true,"idToken":"t","refreshToken":"r","localId":"uid-g",)"
                      R"("expiresIn":"3600"})"},
       "uid-g"},
      {"no confirmation, no tokens", FakeReply{200, R"({"needConfirmation":false,"email":"a@b.c"})"},
       "http_error: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.server.reply("POST", fakes::kIdpPath, c.reply);
    for (auto session : {firebase_sign_in_with_idp(f.env, GoogleIdp{}, "hdr.body.sig"),
                         firebase_sign_in_with_idp(f.env, AppleIdp{"raw-nonce"}, "hdr.body.sig")}) {
      EXPECT_EQ(session ? session->user_id : session.error().text(), c.outcome);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(f.session_path()));
}

}  // namespace
}  // namespace orvane::auth
