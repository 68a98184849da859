// The Firebase calls against the real service's emulator (npm firebase-tools): its
// refusals carry the codes that the page turns into texts, a refresh for an account
// disabled or deleted ends the session, and behind a portal's page every call is out of
// reach until the portal lets it through.
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "auth/firebase.h"
#include "support/auth_relay.h"

namespace orvane::auth {
namespace {

using test::AuthEmulator;
using test::AuthFixture;

constexpr const char* kPassword = "correct horse 1";

std::unique_ptr<AuthEmulator> started(const AuthFixture& f) {
  auto emulator = AuthEmulator::start(f.dir / "emulator");
  EXPECT_TRUE(emulator.has_value()) << emulator.error();
  return emulator ? *std::move(emulator) : nullptr;
}

TEST(FirebaseAgainstEmulator, EachRefusalKeepsItsCode) {
  AuthFixture f;
  auto emulator = started(f);
  ASSERT_TRUE(emulator);
  test::use_emulator(f, *emulator);
  ASSERT_TRUE(emulator->sign_up("ana@example.com", kPassword).has_value());
  auto off = emulator->sign_up("off@example.com", kPassword);
  ASSERT_TRUE(off.has_value()) << off.error();
  ASSERT_TRUE(emulator->disable_user(off->local_id).has_value());

  enum class Call { sign_in, sign_up };
  struct {
    Call call;
    std::string email;
    std::string password;
    std::string code;
  } cases[] = {
      {Call::sign_in, "ana@example.com", "wrong password", "INVALID_PASSWORD"},
      {Call::sign_in, "nobody@example.com", kPassword, "EMAIL_NOT_FOUND"},
      {Call::sign_in, "off@example.com", kPassword, "USER_DISABLED"},
      {Call::sign_up, "ana@example.com", kPassword, "EMAIL_EXISTS"},
      {Call::sign_up, "new@example.com", "12345", "WEAK_PASSWORD"},
      {Call::sign_up, "not an email", kPassword, "INVALID_EMAIL"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto session = c.call == Call::sign_in ? firebase_sign_in_with_password(f.env, c.email, c.password)
                                           : firebase_sign_up(f.env, c.email, c.password);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(session.has_value()) << c.email;
    EXPECT_EQ(session.error().text(), "http_error: HTTP status client error (400 Bad Request): " + c.code);
    EXPECT_FALSE(session.error().unreachable);
    EXPECT_EQ(log.find(c.email), std::string::npos) << log;
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
  }
  ASSERT_TRUE(firebase_sign_in_with_password(f.env, "ana@example.com", kPassword).has_value());
}

TEST(FirebaseAgainstEmulator, ARefreshForADisabledOrDeletedAccountEndsTheSession) {
  AuthFixture f;
  auto emulator = started(f);
  ASSERT_TRUE(emulator);
  test::use_emulator(f, *emulator);
  struct {
    std::string email;
    std::expected<void, std::string> (AuthEmulator::*end)(std::string_view) const;
    std::string code;
  } cases[] = {
      {"disabled@example.com", &AuthEmulator::disable_user, "USER_DISABLED"},
      {"deleted@example.com", &AuthEmulator::delete_user, "INVALID_REFRESH_TOKEN"},
  };
  for (const auto& c : cases) {
    auto user = emulator->sign_up(c.email, kPassword);
    ASSERT_TRUE(user.has_value()) << user.error();
    ASSERT_TRUE(save_session_file(f.session, {user->id_token, user->refresh_token, user->local_id}).has_value());
    // Refreshes while the account is in order.
    auto renewed = refresh_tokens(f.env);
    ASSERT_TRUE(renewed.has_value()) << renewed.error().text();

    ASSERT_TRUE(((*emulator).*c.end)(user->local_id).has_value());
    testing::internal::CaptureStderr();
    auto refused = refresh_tokens(f.env);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "session_ended: " + c.code);
    EXPECT_FALSE(load_session_file(f.session)->has_value());
    EXPECT_EQ(ended_session_code(f.session), c.code);
    EXPECT_EQ(log.find(renewed->refresh_token), std::string::npos) << log;
    EXPECT_EQ(refresh_tokens(f.env).error().text(), "not_signed_in");
  }
}

// The emulator behind a portal or a proxy that answers every call with its own page: the
// right password and a sound session are out of reach, not refused; once the relay lets
// the calls through, the same ones succeed.
TEST(FirebaseAgainstEmulator, BehindAPortalsPageEveryCallIsOutOfReachUntilItLetsThemThrough) {
  AuthFixture f;
  auto emulator = started(f);
  ASSERT_TRUE(emulator);
  test::AuthRelay relay(*emulator);
  f.addresses.firebase_auth = relay.auth_base();
  f.addresses.firebase_token = relay.token_base();
  auto user = emulator->sign_up("ana@example.com", kPassword);
  ASSERT_TRUE(user.has_value()) << user.error();
  ASSERT_TRUE(save_session_file(f.session, {user->id_token, user->refresh_token, user->local_id}).has_value());

  for (int status : {200, 403, 511}) {
    SCOPED_TRACE(status);
    relay.page(status);
    const std::string text = "http_error: not_backend_answer: " + std::to_string(status) + " text/html";
    auto signed_in = firebase_sign_in_with_password(f.env, "ana@example.com", kPassword);
    ASSERT_FALSE(signed_in.has_value());
    EXPECT_EQ(signed_in.error().text(), text);
    EXPECT_TRUE(signed_in.error().unreachable);
    auto signed_up = firebase_sign_up(f.env, "new@example.com", kPassword);
    ASSERT_FALSE(signed_up.has_value());
    EXPECT_EQ(signed_up.error().text(), text);
    EXPECT_TRUE(signed_up.error().unreachable);
    auto refreshed = refresh_tokens(f.env);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().text(), text);
    EXPECT_TRUE(refreshed.error().unreachable);
    EXPECT_EQ(load_session_file(f.session)->value(),
              (records::StoredSession{user->id_token, user->refresh_token, user->local_id}));
  }

  relay.pass();
  auto signed_in = firebase_sign_in_with_password(f.env, "ana@example.com", kPassword);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().text();
  EXPECT_EQ(signed_in->user_id, user->local_id);
  auto refreshed = refresh_tokens(f.env);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
  EXPECT_EQ(refreshed->user_id, user->local_id);
}

}  // namespace
}  // namespace orvane::auth
