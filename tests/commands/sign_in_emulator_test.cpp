// Sign-ins against the Firebase Authentication emulator (tests/support/auth_emulator.h),
// beside the fake identity service of the other tests: an account the service disabled
// or deleted while a change of it waits, and a Google sign-in over an e-mail that has an
// account with a password. The backend stays the fake one.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/oauth.h"
#include "net/http.h"
#include "commands/auth.h"
#include "commands/backend_library_fixture.h"
#include "commands/meeting_edit.h"
#include "support/auth_emulator.h"
#include "sync/drain.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;

class SignInEmulator : public test::EmulatorLibraryTest {
 protected:
  void SetUp() override {
    EmulatorLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    register_meeting_edit_commands(app.commands);
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  }

  ipc::Reply password_call(const char* command, const std::string& email) {
    return call(command, json::Value{{"email", email}, {"password", "secret-1"}});
  }
  static std::string user_of(const ipc::Reply& r) {
    if (!r) return r.error();
    return "let in as " + json::parse_value(*r).value_or(json::Value()).value("user_id", std::string("?"));
  }
  void drain_once() {
    sync::DrainEnv env{app.pool.load(), sync::BackendEnv{auth_env(app)}, clock, {}, last_sync_at};
    sync::DrainState state;
    (void)sync::drain_pass(env, state);
  }

  std::atomic<std::int64_t> last_sync_at{0};
};

// A signs up and edits a meeting whose change the backend does not take (500); then the
// service disables or deletes A's account and ends A's session. B's sign-up is told once
// that the change is lost (for a deleted account, once A's own sign-in has found it gone:
// the emulator answers the refresh of a deleted user's session INVALID_REFRESH_TOKEN, not
// USER_NOT_FOUND), makes no account while refused, and the next one goes through and
// discards it.
TEST_F(SignInEmulator, AChangeOfADisabledOrDeletedAccountIsNamedAsLostOnceThenDiscarded) {
  struct Case {
    const char* name;
    bool deleted;
  } cases[] = {{"disabled", false}, {"deleted", true}};
  auth.server.reply("POST", "/backend/v1/meetings", FakeReply{500, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = std::string("a-") + c.name + "@example.com";
    const std::string b = std::string("b-") + c.name + "@example.com";
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    const ipc::Reply a_in = password_call("sign_up_with_password", a);
    ASSERT_TRUE(a_in.has_value()) << a_in.error();
    const std::string a_uid = json::parse_value(*a_in).value().value("user_id", std::string());
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('a1', 'T', 1, 'done')");
    ASSERT_TRUE(call("update_meeting_title", json::Value{{"meetingId", "a1"}, {"title", "edited"}}).has_value());
    drain_once();
    ASSERT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
    const auto ended = c.deleted ? emulator->delete_user(a_uid) : emulator->disable_user(a_uid);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    // The next refresh (the launch check's, the drain's) is refused for good.
    EXPECT_EQ(call("refresh_session"),
              ipc::Reply(std::unexpected(std::string(c.deleted ? "session_ended: INVALID_REFRESH_TOKEN"
                                                               : "session_ended: USER_DISABLED"))));

    const std::string waits = "1 change of " + a +
                              " has not synced yet and signing up for a new account would discard it. Sign in as " +
                              a + " again to sync it, or sign in as " + a + " and sign out to discard it.";
    const std::string lost = "1 change of " + a +
                             " has not synced yet, and can no longer reach that account: it has been disabled or "
                             "deleted, so it is lost. Signing up for a new account discards it with that account's "
                             "data; the sign-up was stopped once to say so. Sign up again to go on.";
    if (c.deleted) {
      EXPECT_EQ(user_of(password_call("sign_up_with_password", b)), waits);
      EXPECT_FALSE(password_call("sign_in_with_password", a).has_value());
    }
    EXPECT_EQ(user_of(password_call("sign_up_with_password", b)), lost);
    auto b_account = auth::firebase_sign_in_with_password(auth_env(app), b, "secret-1");
    EXPECT_EQ(b_account ? "made" : b_account.error().code, "EMAIL_NOT_FOUND") << "an account made in vain";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);

    const std::string b_in = user_of(password_call("sign_up_with_password", b));
    EXPECT_TRUE(b_in.starts_with("let in as ")) << b_in;
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'a1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  }
}

// The emulator answers a Google ID token (its fake form: the claims as JSON) whose e-mail
// is unverified and already has a password account with needConfirmation and no tokens.
TEST_F(SignInEmulator, GoogleOverAnEmailWithAPasswordAccountSaysToSignInWithTheEmail) {
  ASSERT_TRUE(emulator->sign_up("c@example.com", "secret-1").has_value());
  auth.server.reply("POST", "/google/token",
                    FakeReply{200, json::Value{{"id_token", R"({"sub":"google-c","email":"c@example.com",)"
                                                            R"("email_verified":false})"}}
                                       .dump()});
  shell.set_browser([](const std::string& url) {
    const auto param = [&](const char* key) {
      return auth::oauth_query_param(auth::callback_query(url).value_or(std::nullopt), key).value_or("");
    };
    (void)net::Client().send({.url = param("redirect_uri") + "/?code=c&state=" + param("state")});
  });
  const ipc::Reply reply = call("sign_in_with_google");
  EXPECT_EQ(reply ? "signed in" : reply.error(), "firebase: auth_error: " + std::string(auth::kIdpEmailHasPassword));
  EXPECT_EQ(auth::load_session_file(app.session_file).value(), std::nullopt);
}

}  // namespace
}  // namespace orvane::commands
