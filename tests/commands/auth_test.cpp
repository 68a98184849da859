/*
 * Drives the account commands by name through the dispatcher and checks what each leaves behind:
 * its answer, the session file, the tables, the requests sent and the log on stderr. A test first
 * scripts the replies of a local HTTP server, then issues the command and reads these traces back.
 * Browser sign-ins are played by a callback on the fake shell, which gets the authorization
 * address and sends the redirect to the loopback listener itself. Commands and direct checks share
 * one session file, one database and one adjustable clock, so the order of saves, scripted replies
 * and calls decides what a command sees. Two tests use the Authentication emulator in place of
 * scripted Firebase replies.
 */
#include "commands/auth.h"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "auth/apple_oauth.h"
#include "auth/auth_fixture.h"
#include "auth/google_oauth.h"
#include "commands/bootstrap.h"
#include "db/account_owner.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "db/sync_queue.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "net/http.h"
#include "runtime/oneshot.h"
#include "state/app.h"
#include "state/meeting_state.h"
#include "sync/drain.h"
#include "transcribe/meeting_transcription.h"
#include "util/base64url.h"
#include "util/sha256.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

// The accounts world of AuthFixture behind a real dispatcher and database.
class AccountCommands : public test::AuthFixture, public ::testing::Test {
 protected:
  AccountCommands() {
    // The app works on the same session file as the fixture, so a session saved directly by a test
    // is what the next command loads, and the other way round.
    app.session_file = session;
    // This is a copy: a test that later changes the fixture's addresses has to assign them again,
    // and one that changes only the app's can restore them from the fixture.
    app.addresses = addresses;
    auto pool = db::open_database(dir.url());
    // A constructor cannot use ASSERT, which returns from the function, so a failed open is
    // recorded here and the next line avoids dereferencing an empty result.
    EXPECT_TRUE(pool.has_value());
    if (pool) app.pool.store(*pool);
    register_auth_commands(app.commands);
  }
  // Stops the runtime while the app, shell and database still exist; members are destroyed only
  // after this body, so no background task can outlive what it uses.
  ~AccountCommands() override { runtime.shutdown(); }

  // Runs a command through the dispatcher and waits for its answer.
  ipc::Reply call(const std::string& name, const std::string& args = "{}") {
    // The callback shares ownership of the promise: an answer that arrives after the 20 s wait has
    // given up still finds a live promise to set.
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    // The parsed value is dereferenced without a check below, so `args` has to be valid JSON.
    auto value = json::parse_value(args);
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, *value, "main", {}},
                                    [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    if (answer.wait_for(20s) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }

  // What get_session and the sign-ins answer, read back as JSON.
  json::Value user_of(const ipc::Reply& reply) {
    // A failure is recorded but does not stop the test: the caller goes on with a null JSON value.
    // The streamed error is evaluated only when the expectation fails, so error() is not read on a
    // success.
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply ? json::parse_value(*reply).value_or(json::Value()) : json::Value();
  }

  // The reference stays valid after the loaded pointer is gone because the app keeps its own; it
  // needs the constructor to have opened the database.
  db::Pool& pool() { return *app.pool.load(); }
  // Answers -1 when the query fails, so a missing table cannot pass for an empty one in a
  // comparison with 0.
  std::int64_t count(const std::string& table) {
    auto lease = pool().acquire();
    return db::query_one(**lease, "SELECT COUNT(*) FROM " + table, [](db::Statement& st) { return st.int64(0); })
        .value_or(-1);
  }
  // The id is pasted into the SQL text, so it must not contain a quote.
  void add_meeting(const std::string& id) {
    auto lease = pool().acquire();
    ASSERT_TRUE((*lease)->exec("INSERT INTO meetings (id, started_at, status) VALUES ('" + id + "', 1, 'done')"));
  }
  // The local data is `user_id`'s, as its sign-in on this device recorded.
  void own_data(const std::string& user_id) {
    auto lease = pool().acquire();
    ASSERT_TRUE(db::record_account_owner(**lease, user_id).has_value());
  }
  // The expiry is relative to the fixture's clock: 3600 is good for an hour, -100 ran out 100
  // seconds ago. The name is fixed to "Ana", which is why the expected users below carry it.
  std::string token(std::int64_t exp_from_now, std::optional<std::string> email = "claims@b.c") {
    return fakes::id_token_for(now_s() + exp_from_now, std::move(email), "Ana");
  }

  // The app is built from the shell and the runtime, so both are declared before it and, as
  // members go in reverse order, are destroyed after it.
  fakes::FakeShell shell;
  runtime::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  // The app's data folder is the test's own folder, the one that also holds the database, so files
  // a test puts under `dir` are what a sign-out finds.
  state::App app{shell, runtime, clock, [this]() -> std::expected<std::filesystem::path, std::string> {
                 return dir.path();
               }};
};

TEST_F(AccountCommands, SignInStoresTheSessionCallsTheBackendAndStartsThePullOnAnEmptyDevice) {
  const std::string id = token(3600, std::nullopt);
  server.reply("POST", fakes::kSignInPath, fakes::firebase_sign_in_reply(id, "rt-1", "uid-1", "3600", "a@b.c"));
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  // Set from the pull hook, which may run on another thread. A promise can be set only once, so a
  // second pull would throw instead of passing unnoticed.
  std::promise<void> pulled;
  app.hooks.fresh_device_pull = [&](state::App&, std::shared_ptr<db::Pool> p) -> std::expected<std::int64_t, std::string> {
    EXPECT_EQ(p.get(), app.pool.load().get());
    pulled.set_value();
    return 0;
  };

  testing::internal::CaptureStderr();
  const json::Value user = user_of(call("sign_in_with_password", R"({"email":"a@b.c","password":"hunter2"})"));
  // Waiting for the hook before the capture ends keeps the log text from being cut off before the
  // pull has started.
  ASSERT_EQ(pulled.get_future().wait_for(5s), std::future_status::ready);
  const std::string log = testing::internal::GetCapturedStderr();

  // The reply gives the token 3600 seconds, and the answer reports its end 30 seconds early: 3600
  // - 30 = 3570 after now.
  EXPECT_EQ(user, json::parse_value(R"({"user_id":"uid-1","email":"a@b.c","name":"Ana","picture_url":null,)"
                                    R"("expires_at_unix":)" + std::to_string(now_s() + 3570) + "}")
                      .value());
  const auto boot = server.requests("POST", "/backend/v1/auth/bootstrap");
  // Exactly one bootstrap request, with an empty body: the account is named by the bearer token
  // alone.
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0].header("authorization"), "Bearer " + id);
  EXPECT_TRUE(boot[0].body.empty());
  EXPECT_NE(log.find("[auth_cmd] local DB empty \u2014 starting pull_from_backend"), std::string::npos);
  // Neither the password nor a token reaches the log.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find(id), std::string::npos);
  EXPECT_EQ(log.find("rt-1"), std::string::npos);
  // The restart of the program reads the same session.
  EXPECT_EQ(auth::load_session_file(test::session_file_in(dir.path()))->value().user_id, "uid-1");
}

TEST_F(AccountCommands, BootstrapFailuresAreLoggedAndADeviceWithMeetingsIsNotPulled) {
  // The meeting makes the device non-empty, and recording "uid" as the owner makes it that
  // account's data, so the sign-up below returns to its own data.
  add_meeting("m1");
  own_data("uid");
  server.reply("POST", fakes::kSignUpPath, fakes::firebase_sign_in_reply(token(3600), "rt", "uid"));
  bool pulled = false;
  app.hooks.fresh_device_pull = [&](state::App&, std::shared_ptr<db::Pool>) -> std::expected<std::int64_t, std::string> {
    pulled = true;
    return 0;
  };
  // A 503 is reported as kill_switched without its body, while a 500 is logged with its status and
  // body text. In both cases the sign-up itself still succeeds.
  struct {
    FakeReply reply;
    std::string logged;
  } cases[] = {
      {FakeReply{503, "maintenance"}, "[auth_cmd] bootstrap failed (non-fatal): kill_switched"},
      {FakeReply{500, "broken", "text/plain"}, "[auth_cmd] bootstrap failed (non-fatal): http_500: broken"},
  };
  // Both rounds sign up on the same device; only the bootstrap reply changes between them.
  for (const auto& c : cases) {
    server.reply("POST", "/backend/v1/auth/bootstrap", c.reply);
    testing::internal::CaptureStderr();
    const json::Value user = user_of(call("sign_up_with_password", R"({"email":"a@b.c","password":"pw"})"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(user["user_id"], "uid");
    EXPECT_EQ(user["email"], "claims@b.c");  // the answer had none: the token's claim
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  // `pulled` is a plain bool that a runtime thread could set. Stopping the runtime first means
  // that no task can write it while it is read, or start a pull after the check.
  runtime.shutdown();
  EXPECT_FALSE(pulled);
}

TEST_F(AccountCommands, FailedSignInsAndSavesAnswerTheirTexts) {
  // The answer joins the HTTP status line with the message from Firebase's error body, so the page
  // gets both.
  server.reply("POST", fakes::kSignInPath, FakeReply{400, R"({"error":{"message":"EMAIL_NOT_FOUND"}})"});
  EXPECT_EQ(call("sign_in_with_password", R"({"email":"a@b.c","password":"pw"})"),
            ipc::Reply(std::unexpected("http_error: HTTP status client error (400 Bad Request): EMAIL_NOT_FOUND")));

  // A session that cannot be saved fails the sign-in and runs no bootstrap.
  server.reply("POST", fakes::kSignInPath, fakes::firebase_sign_in_reply(token(3600), "rt", "uid"));
  // Firebase accepts this sign-in; only the write fails, because the folder does not exist. That
  // isolates the step that saves the session.
  app.session_file.folder = [this]() -> std::expected<std::filesystem::path, std::string> {
    return dir / "missing-folder";
  };
  auto reply = call("sign_in_with_password", R"({"email":"a@b.c","password":"pw"})");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("keychain save failed: write ")) << reply.error();
  // The session is saved before the backend is called, so a failed save leaves no bootstrap
  // request behind.
  EXPECT_TRUE(server.requests("POST", "/backend/v1/auth/bootstrap").empty());
}

TEST_F(AccountCommands, GetSessionAnswersFromTheFileUntil30SecondsBeforeExpiry) {
  // Without a session file, get_session is a success with null and not an error; refresh_session
  // in the same state answers not_signed_in.
  EXPECT_EQ(call("get_session"), ipc::Reply("null"));

  // With 31 seconds left the token is still good, one second above the limit, so the file answers
  // and no request of any kind is made.
  ASSERT_TRUE(auth::save_session_file(session, {token(31), "rt", "uid-1"}).has_value());
  // The user's email and name come from the token's claims. An answer from the stored session has
  // expires_at_unix 0, while one that follows a refresh carries a real time.
  EXPECT_EQ(user_of(call("get_session")),
            json::parse_value(R"({"user_id":"uid-1","email":"claims@b.c","name":"Ana","picture_url":null,"expires_at_unix":0})")
                .value());
  EXPECT_TRUE(server.requests().empty());

  // Exactly 30 seconds left already counts as expired, so the same call now goes to the refresh
  // address.
  ASSERT_TRUE(auth::save_session_file(session, {token(30), "rt", "uid-1"}).has_value());
  server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply(token(3600), "rt-2", "uid-1"));
  const json::Value refreshed = user_of(call("get_session"));
  EXPECT_EQ(refreshed["expires_at_unix"], now_s() + 3570);
  EXPECT_EQ(refreshed["email"], "claims@b.c");
  // Firebase handed out a new refresh token, and the file has to hold it, since the next refresh
  // reads it from there.
  EXPECT_EQ(auth::load_session_file(session)->value().refresh_token, "rt-2");
}

TEST_F(AccountCommands, GetSessionAndRefreshReportBrokenFilesAndRevokedTokens) {
  // The text is cut off inside an object, so the file exists but cannot be parsed. That is
  // reported as an error and is not treated as being signed out.
  std::ofstream(session_path()) << "{not json";
  auto broken = call("get_session");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("keychain load failed: parse session: ")) << broken.error();

  // The broken file has to go first, otherwise refresh_session would meet it instead of an absent
  // session.
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  EXPECT_EQ(call("refresh_session"), ipc::Reply(std::unexpected("not_signed_in")));
}

// A password changed elsewhere (which the emulator does not do): the refresh token is
// refused for good. The session ends on this device and get_session says why until the
// next sign-in; the local data stays for the account to sign in again.
TEST_F(AccountCommands, ARevokedRefreshTokenEndsTheSessionAndGetSessionSaysSo) {
  add_meeting("m1");
  own_data("uid");
  // A token that ran out 100 seconds ago forces get_session to refresh; a fresh one would be
  // answered from the file and the refusal would not be met.
  ASSERT_TRUE(auth::save_session_file(session, {token(-100), "revoked", "uid"}).has_value());
  server.reply("POST", fakes::kRefreshPath, FakeReply{400, R"({"error":{"message":"TOKEN_EXPIRED"}})"});
  EXPECT_EQ(call("get_session"), ipc::Reply(std::unexpected("session_ended: TOKEN_EXPIRED")));
  EXPECT_FALSE(auth::load_session_file(session)->has_value());
  // The file is gone by now, which alone would give null. The reason is remembered apart from the
  // session, so the second call repeats it.
  EXPECT_EQ(call("get_session"), ipc::Reply(std::unexpected("session_ended: TOKEN_EXPIRED")));
  // One request for two calls: the second answer came from the remembered reason and did not ask
  // Firebase again.
  EXPECT_EQ(server.requests("POST", fakes::kRefreshPath).size(), 1u);
  EXPECT_EQ(count("meetings"), 1);

  // The same "uid" that owns the local data signs in again, so its meeting must survive; the
  // sign-in also clears the remembered reason, as the last get_session shows.
  server.reply("POST", fakes::kSignInPath, fakes::firebase_sign_in_reply(token(3600), "rt-2", "uid"));
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  EXPECT_EQ(user_of(call("sign_in_with_password", R"({"email":"a@b.c","password":"pw"})"))["user_id"], "uid");
  EXPECT_EQ(count("meetings"), 1);
  EXPECT_EQ(user_of(call("get_session"))["user_id"], "uid");
}

// Against the Authentication emulator: signed up, closed, the token ran out, started with
// the service out of reach (a refusing port, then the emulator stopped): the stored user
// goes on; with the service back the refresh works.
TEST_F(AccountCommands, AgainstTheEmulatorAnOfflineLaunchStaysSignedIn) {
  auto emulator = test::AuthEmulator::start(dir / "emulator");
  ASSERT_TRUE(emulator.has_value()) << emulator.error();
  test::use_emulator(*this, **emulator);
  // The app holds its own copy of the addresses, taken in the constructor, so it has to be given
  // the emulator's after the fixture has switched.
  app.addresses = addresses;
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  const json::Value user =
      user_of(call("sign_up_with_password", R"({"email":"ana@example.com","password":"secret-1"})"));
  const std::string uid = user["user_id"].get<std::string>();
  // Kept for comparison: the failed refresh below must leave the stored refresh token as it was,
  // or the later one would have nothing to work with.
  const std::string refresh_token = auth::load_session_file(session)->value().refresh_token;
  // Moves the fixture's clock past the tokens' end instead of waiting for it, so the next
  // get_session cannot be answered as still valid.
  test::outlive_emulator_tokens(clock);

  app.addresses.firebase_token = "http://127.0.0.1:1";
  json::Value offline = user_of(call("get_session"));
  EXPECT_EQ(offline["user_id"], uid);
  EXPECT_EQ(offline["email"], "ana@example.com");
  // Zero tells the page that this is the stored user and no refresh has taken place.
  EXPECT_EQ(offline["expires_at_unix"], 0);
  EXPECT_EQ(auth::load_session_file(session)->value().refresh_token, refresh_token);

  // Only the app's copy was pointed at the refusing port, so the fixture's still holds the
  // emulator's address.
  app.addresses.firebase_token = addresses.firebase_token;
  const json::Value back = user_of(call("get_session"));
  EXPECT_EQ(back["user_id"], uid);
  // The emulator sets the lifetime of its tokens, so the test asks only for a time in the future,
  // not for an exact one.
  EXPECT_GT(back["expires_at_unix"].get<std::int64_t>(), now_s());

  // The refresh just made gave a token valid under the moved clock, so the clock has to pass that
  // one's end as well before the second outage.
  test::outlive_emulator_tokens(clock);
  (*emulator)->stop();
  offline = user_of(call("get_session"));
  EXPECT_EQ(offline["user_id"], uid);
  EXPECT_EQ(offline["expires_at_unix"], 0);
  EXPECT_TRUE(auth::load_session_file(session)->has_value());
}

// Against the emulator: the account disabled while the app was closed; the launch's
// refresh is refused for good, the session ends and get_session says so; the data stays.
TEST_F(AccountCommands, AgainstTheEmulatorADisabledAccountEndsTheSessionAtLaunch) {
  auto emulator = test::AuthEmulator::start(dir / "emulator");
  ASSERT_TRUE(emulator.has_value()) << emulator.error();
  test::use_emulator(*this, **emulator);
  app.addresses = addresses;
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  const json::Value user =
      user_of(call("sign_up_with_password", R"({"email":"ana@example.com","password":"secret-1"})"));
  add_meeting("m1");
  // Disabled after the sign-up, so the device still holds a session that looks good until it is
  // refreshed.
  ASSERT_TRUE((*emulator)->disable_user(user["user_id"].get<std::string>()).has_value());
  // Without this step the token would still be valid and get_session would answer from the file,
  // without learning that the account is disabled.
  test::outlive_emulator_tokens(clock);

  EXPECT_EQ(call("get_session"), ipc::Reply(std::unexpected("session_ended: USER_DISABLED")));
  EXPECT_FALSE(auth::load_session_file(session)->has_value());
  EXPECT_EQ(count("meetings"), 1);
  // The page's sign-in shows the service's refusal.
  EXPECT_EQ(call("sign_in_with_password", R"({"email":"ana@example.com","password":"secret-1"})"),
            ipc::Reply(std::unexpected("http_error: HTTP status client error (400 Bad Request): USER_DISABLED")));
}

// Opened offline, or while the service fails: the stored user goes on, and the refresh
// works once the service answers again.
TEST_F(AccountCommands, GetSessionOutOfReachAnswersTheStoredUserAndRefreshesLater) {
  // The loop overwrites the app's copy, so the working address is kept to go back to in each
  // round.
  const std::string reachable = addresses.firebase_token;
  // The first case fails to connect at all and its reply is not used. The other two reach the
  // service and get a server error, which, unlike the 400 of a revoked token, does not end the
  // session.
  struct {
    std::string address;
    FakeReply reply;
  } cases[] = {
      {"http://127.0.0.1:1", FakeReply{200, ""}},
      {reachable, FakeReply{503, "down"}},
      {reachable, FakeReply{500, R"({"error":{"message":"INTERNAL"}})"}},
  };
  for (const auto& c : cases) {
    // The previous round ended with a fresh token and "rt-2" in the file, so each round has to
    // store an expired session again.
    ASSERT_TRUE(auth::save_session_file(session, {token(-100), "rt", "uid-1"}).has_value());
    app.addresses.firebase_token = c.address;
    server.reply("POST", fakes::kRefreshPath, c.reply);
    EXPECT_EQ(user_of(call("get_session")),
              json::parse_value(R"({"user_id":"uid-1","email":"claims@b.c","name":"Ana","picture_url":null,)"
                                R"("expires_at_unix":0})")
                  .value())
        << c.address;
    // The failed refresh leaves the old refresh token in the file; the second half of the round
    // depends on it.
    EXPECT_EQ(auth::load_session_file(session)->value().refresh_token, "rt");

    app.addresses.firebase_token = reachable;
    server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply(token(3600), "rt-2", "uid-1"));
    EXPECT_EQ(user_of(call("get_session"))["expires_at_unix"], now_s() + 3570);
    EXPECT_EQ(auth::load_session_file(session)->value().refresh_token, "rt-2");
  }
}

TEST_F(AccountCommands, SignOutWipesAccountDataKeepsTheRestAndSkipsMissingTables) {
  ASSERT_TRUE(auth::save_session_file(session, {token(3600), "rt", "uid"}).has_value());
  add_meeting("m1");
  {
    // The lease is confined to this block, so its connection is back in the pool before the
    // sign-out needs one.
    auto lease = pool().acquire();
    // One of the tables the wipe goes through is missing: it should be logged and skipped, and the
    // tables that do exist emptied all the same.
    ASSERT_TRUE((*lease)->exec("DROP TABLE decisions"));
    ASSERT_TRUE((*lease)->exec("INSERT INTO pull_progress (id, cursor, finished) VALUES (1, 'c1', 0)"));
  }
  // A nested folder and a file check that the recordings go as a whole tree, not file by file.
  std::filesystem::create_directories(dir / "recordings" / "archive");
  std::ofstream(dir / "recordings" / "m1_mic.wav") << "RIFF";
  // Counted beforehand and compared after the wipe, so the test does not depend on how many
  // migrations there are. This table belongs to the device and not to the account, and must keep
  // its rows.
  const std::int64_t migrations = count("_local_migrations");

  testing::internal::CaptureStderr();
  EXPECT_EQ(call("sign_out"), ipc::Reply("null"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[auth_cmd] wipe decisions skipped: error returned from database: (code: 1) no such table: decisions"), std::string::npos) << log;
  EXPECT_NE(log.find("[auth_cmd] local SQLite wiped (all per-account tables)"), std::string::npos);
  EXPECT_NE(log.find("[tokens] session cleared (unsigned release file)"), std::string::npos);
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_EQ(count("sync_queue"), 0);
  EXPECT_EQ(count("_local_migrations"), migrations);
  EXPECT_EQ(count("meetings_fts"), 0);  // the search index goes with the meetings
  EXPECT_EQ(count("pull_progress"), 0);  // the next account's pull starts afresh
  EXPECT_FALSE(std::filesystem::exists(dir / "recordings"));
  EXPECT_FALSE(std::filesystem::exists(session_path()));

  // Again, with nothing left to remove.
  EXPECT_EQ(call("sign_out"), ipc::Reply("null"));
}

// An unfinished pull of the account goes on at the next sign-in and the next start,
// whatever the device holds by then; a finished one, or none, only where the device holds
// no meeting.
TEST_F(AccountCommands, AnUnfinishedPullIsResumedAtSignInAndAtStart) {
  server.reply("POST", fakes::kSignInPath, fakes::firebase_sign_in_reply(token(3600), "rt-1", "uid-1"));
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  // The hook runs on the runtime's threads, so the mutex guards `pulls` and the condition variable
  // wakes the test when it changes.
  std::mutex m;
  std::condition_variable cv;
  int pulls = 0;
  app.hooks.fresh_device_pull = [&](state::App&, std::shared_ptr<db::Pool>) -> std::expected<std::int64_t, std::string> {
    std::lock_guard lock(m);
    ++pulls;
    cv.notify_all();
    return 0;
  };
  // `progress` is the VALUES tuple for (id, cursor, finished, user_id); a null pointer leaves the
  // table empty. A null cursor with finished 0 is still an unfinished pull: `finished` decides,
  // not the cursor.
  struct Case {
    const char* name;
    const char* progress;  // the pull_progress row, or none
    bool pulled_at_sign_in, pulled_at_start;
  } cases[] = {
      {"no pull began", nullptr, false, false},
      {"a pull cut short", "(1, 'c1', 0, 'uid-1')", true, true},
      {"a pull cut short before its first page", "(1, NULL, 0, 'uid-1')", true, true},
      {"a finished pull", "(1, 'c9', 1, 'uid-1')", false, false},
  };
  add_meeting("m1");  // recorded after the pull began: the device is not empty
  own_data("uid-1");
  // Each case goes through both routes in turn, the sign-in command and then the call made at
  // start, with the same progress row. The hook does not touch that row, so the first route leaves
  // it as it was for the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto lease = pool().acquire();
      // Clears the row of the previous case; the rows all use id 1.
      ASSERT_TRUE((*lease)->exec("DELETE FROM pull_progress"));
      if (c.progress) {
        ASSERT_TRUE((*lease)->exec(std::string("INSERT INTO pull_progress (id, cursor, finished, user_id) VALUES ") +
                                   c.progress));
      }
    }
    for (const bool at_start : {false, true}) {
      const int before = pulls;
      testing::internal::CaptureStderr();
      if (at_start) {
        commands::resume_pull_at_start(app, app.pool.load());
      } else {
        ASSERT_TRUE(call("sign_in_with_password", R"({"email":"a@b.c","password":"pw"})").has_value());
      }
      const std::string log = testing::internal::GetCapturedStderr();
      const bool expected = at_start ? c.pulled_at_start : c.pulled_at_sign_in;
      // Looked for in both outcomes. Where no pull is expected its absence is the immediate check,
      // and the total at the end covers a pull that started without the line.
      const bool resumed_line = log.find("[auth_cmd] unfinished pull \u2014 resuming pull_from_backend") != std::string::npos;
      EXPECT_EQ(resumed_line, expected) << (at_start ? "start" : "sign-in") << "\n" << log;
      if (expected) {
        std::unique_lock lock(m);
        // The predicate compares the counter, so a pull that finished before this wait began is
        // still seen and the wait returns at once.
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return pulls == before + 1; }));
      }
    }
  }
  runtime.shutdown();
  // Two of the four cases are unfinished and each is resumed by both routes: 2 x 2 = 4. Stopping
  // the runtime first lets no late pull escape the count.
  EXPECT_EQ(pulls, 4);
}

// Firebase's refresh answer waits until the test has signed out (or signed in another
// account): the refresh that began under the old account must not store its answer.
TEST_F(AccountCommands, ATokenRefreshInFlightDoesNotUndoASignOutOrAnotherSignIn) {
  // The refresh is started either by the command or by a queue pass whose upload was answered 401.
  // While it is held up, the session is either removed or replaced by another account's.
  struct Case {
    const char* name;
    const char* caller;  // "refresh_session" or "drain"
    bool sign_in_other;  // else sign-out
  } cases[] = {
      {"refresh_session, then sign-out", "refresh_session", false},
      {"a drain pass answered 401, then sign-out", "drain", false},
      {"refresh_session, then another account signs in", "refresh_session", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(auth::save_session_file(session, {token(3600), "rt-old", "uid-old"}).has_value());
    std::promise<void> arrived;
    std::promise<void> release;
    // A shared future can be copied into the server's handler, whereas a plain one can only be
    // moved.
    auto released = release.get_future().share();
    // The handler reports that the refresh has arrived, then holds its answer back. The 10 s limit
    // matters when an assertion fails in between: the future from std::async waits for its worker
    // when destroyed, and the worker must come to an end. The answer itself is a valid one for
    // "uid-old", so only the change of account can be the reason to drop it.
    server.on("POST", fakes::kRefreshPath, [&arrived, released](const fakes::RecordedRequest&) {
      arrived.set_value();
      released.wait_for(10s);
      return fakes::firebase_refresh_reply(fakes::id_token_for(2'000'000'000, "old@b.c", "Old"), "rt-new", "uid-old");
    });

    std::atomic<std::int64_t> last_sync_at{0};
    // Built from the app's own pool and auth_env(app), so the pass reads and would write the same
    // session as the commands.
    sync::DrainEnv denv{app.pool.load(), sync::BackendEnv{auth_env(app)}, clock, {}, last_sync_at};
    std::future<std::string> refreshing;
    if (std::string_view(c.caller) == "drain") {
      // The 401 is what makes the pass refresh its token.
      server.reply("POST", "/backend/v1/meetings", FakeReply{401, ""});
      {
        auto lease = pool().acquire();
        // The pass needs a queued operation, or it would have nothing to upload and would not meet
        // the 401.
        ASSERT_TRUE(db::enqueue_sync_op(**lease, "update", "meetings", "m1",
                                          R"({"client_updated_at":1,"device_id":"d","id":"m1","started_at":1})", "d", 1)
                        .has_value());
      }
      refreshing = std::async(std::launch::async, [&] {
        // The pass's own result is discarded and an empty string returned; what counts for this
        // case is the session file checked at the end.
        sync::DrainState state;
        (void)sync::drain_pass(denv, state);
        return std::string();
      });
    } else {
      refreshing = std::async(std::launch::async, [&] {
        auto r = call("refresh_session");
        return r ? std::string("signed in") : r.error();
      });
    }
    // Once the request is at the server, the refresh has already read the old account's token, so
    // the change below falls in the middle of it.
    ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
    if (c.sign_in_other) {
      // Stored directly instead of through a sign-in command, so that only the session changes and
      // no other step of a sign-in takes part.
      ASSERT_TRUE(auth::store_session(session, records::AuthSession{.id_token = "new-token", .refresh_token = "rt-b",
                                                                    .user_id = "uid-b"})
                      .has_value());
    } else {
      ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    }
    // Released only after the session has been changed; released earlier, the refresh could finish
    // first and the test would show nothing.
    release.set_value();
    const std::string outcome = refreshing.get();
    if (std::string_view(c.caller) != "drain") {
      EXPECT_EQ(outcome, "auth_error: " + std::string(auth::kAccountChangedDuringRefresh));
    }
    // Read after the refresh has ended, when a wrongly stored answer would already be in the file.
    // A missing session is a successful load with an empty value, hence the two levels of checks.
    auto stored = auth::load_session_file(session);
    ASSERT_TRUE(stored.has_value());
    if (c.sign_in_other) {
      ASSERT_TRUE(stored->has_value());
      EXPECT_EQ((*stored)->user_id, "uid-b");
      EXPECT_EQ((*stored)->refresh_token, "rt-b");
    } else {
      EXPECT_FALSE(stored->has_value()) << "the old account's session came back";
    }
  }
}

TEST_F(AccountCommands, SignOutIsRefusedWhileAMeetingRecordsStartsOrIsBeingTranscribed) {
  ASSERT_TRUE(auth::save_session_file(session, {token(3600), "rt", "uid"}).has_value());
  add_meeting("m1");
  const ipc::Reply while_recording = std::unexpected(std::string(kSignOutWhileRecording));
  // Run after every refusal: the check has to come before the wipe, so neither the rows nor the
  // session file may have changed.
  auto untouched = [&] {
    EXPECT_EQ(count("meetings"), 1);
    EXPECT_TRUE(std::filesystem::exists(session_path()));
  };

  {
    // The start counts as under way for as long as this object lives; leaving the block ends it,
    // which the later steps depend on.
    auto start = app.meeting_state.begin_start();  // a start under way
    EXPECT_EQ(call("sign_out"), while_recording);
    untouched();
  }
  // No mixer runs here. The recording state is set by hand and takes the sending half, while the
  // receiving half stays in scope for the rest of the test.
  auto [mixer_stop, mixer_stop_rx] = runtime::oneshot<std::monostate>();
  **app.meeting_state.lock() = state::Recording{state::ActiveMeeting{.mixer_stop = std::move(mixer_stop), .meeting_id = "m2"}};
  EXPECT_EQ(call("sign_out"), while_recording);
  untouched();
  **app.meeting_state.lock() = state::Idle{};
  {
    // Holds the claim on m1 until the end of the block, as a transcription under way would. No
    // recording is set now, so the refusal has its own text.
    auto run = transcribe::try_claim_meeting_run("m1");
    EXPECT_EQ(call("sign_out"), ipc::Reply(std::unexpected(std::string(kSignOutWhileTranscribing))));
    untouched();
  }

  EXPECT_EQ(call("sign_out"), ipc::Reply("null"));
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_FALSE(std::filesystem::exists(session_path()));
  // The sign-out must not leave new recordings shut out: a start has to be possible again once it
  // has answered.
  EXPECT_TRUE(app.meeting_state.begin_start().has_value()) << "the sign-out let go of the start flag";
}

// The browser of the Google sign-in: it comes back to the redirect address with the
// answer a test chooses, carrying the state it was given unless told otherwise.
std::string query_value(const std::string& url, const std::string& key) {
  // Unreadable addresses, a missing query and a missing key all give an empty string, so a caller
  // cannot tell them apart. The value comes back decoded, and a redirect_uri can be used as an
  // address directly.
  auto query = auth::callback_query(url);
  return auth::oauth_query_param(query.value_or(std::nullopt), key).value_or("");
}

// Requests that are not the sign-in's callback: each is answered 404 and the attempt
// goes on waiting. `origin` is the listener's address, `state` the attempt's own.
void expect_strays_refused(const std::string& origin, const std::string& state, const std::string& token_key) {
  // Each target fails for its own reason: a browser's icon request, the right state on the wrong
  // path, a wrong state, an empty one and none at all. `token_key` is "code" for Google and
  // "id_token" for Apple, so the strays look like real callbacks.
  const std::string strays[] = {
      "/favicon.ico",
      "/other?state=" + state + "&" + token_key + "=t",
      "/?state=wrong&" + token_key + "=t",
      "/?state=&" + token_key + "=t",
      "/?" + token_key + "=t",
  };
  for (const std::string& target : strays) {
    // An answer of any kind shows the listener still open, so a stray that ended the attempt would
    // make the next request in the loop fail.
    auto answer = net::Client().send({.url = origin + target});
    ASSERT_TRUE(answer.has_value()) << target;
    EXPECT_EQ(answer->status, 404) << target;
  }
}

TEST_F(AccountCommands, GoogleSignInEndToEnd) {
  server.reply("POST", "/google/token", FakeReply{200, R"({"id_token":"google.id.token","access_token":"at"})"});
  server.reply("POST", fakes::kIdpPath, fakes::firebase_sign_in_reply(token(3600), "rt-g", "uid-g", "3600", "g@b.c"));
  server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{200, "{}"});
  std::string opened;
  // The requests are sent from inside this callback, so the listener has to be open before the
  // address is handed to the browser.
  shell.set_browser([&](const std::string& url) {
    opened = url;
    const std::string back = query_value(url, "redirect_uri") + "/?code=4%2F0Ab&scope=email&state=" +
                             query_value(url, "state");
    // Other pages guessing the port, or the browser's own requests, are ignored.
    expect_strays_refused(query_value(url, "redirect_uri"), query_value(url, "state"), "code");
    // A refusal is believed only under the attempt's own state; otherwise any page that found the
    // port could end the sign-in. The 0 stands in when no answer came, so the comparison fails
    // instead of dereferencing an empty result.
    auto refused = net::Client().send({.url = query_value(url, "redirect_uri") + "/?error=x&state=wrong"});
    EXPECT_EQ(refused ? refused->status : 0, 404) << "an error under a wrong state is not ours";
    (void)net::Client().send({.url = back});
  });

  const json::Value user = user_of(call("sign_in_with_google"));
  EXPECT_EQ(user["user_id"], "uid-g");
  EXPECT_EQ(user["email"], "g@b.c");
  ASSERT_TRUE(opened.starts_with(server.base_url() + "/google/o/oauth2/v2/auth?client_id=client-1.apps.example"));

  const auto exchange = server.requests("POST", "/google/token");
  ASSERT_EQ(exchange.size(), 1u);
  // The callback carried 4%2F0Ab; the exchange must send the decoded 4/0Ab, or Google would get a
  // different code.
  EXPECT_EQ(exchange[0].form_field("code"), "4/0Ab");
  EXPECT_EQ(exchange[0].form_field("client_secret"), "google-secret");
  EXPECT_EQ(exchange[0].form_field("grant_type"), "authorization_code");
  // OAuth has the token exchange repeat the redirect address of the authorization request, port
  // included.
  EXPECT_EQ(exchange[0].form_field("redirect_uri"), query_value(opened, "redirect_uri"));
  // The verifier sent is the one whose challenge was in the authorization address.
  EXPECT_EQ(auth::pkce_challenge(*exchange[0].form_field("code_verifier")), query_value(opened, "code_challenge"));
  EXPECT_EQ(auth::load_session_file(session)->value().user_id, "uid-g");
  EXPECT_EQ(server.requests("POST", "/backend/v1/auth/bootstrap").size(), 1u);
}

TEST_F(AccountCommands, GoogleSignInFailures) {
  struct Case {
    // The state is always correct here, so each callback is accepted as the attempt's own and the
    // failure comes from what follows.
    std::string callback_query;  // appended after the state
    // Empty where the attempt ends before the exchange. A refusal wins even with a code beside it,
    // and an empty `error` still counts as one. In the exchange, error_description is used when it
    // is a string, then `error`, then "unknown": a description of 7 gives invalid_grant.
    std::optional<FakeReply> token_reply;
    std::string error;
  } cases[] = {
      {"&error=access_denied&code=x", std::nullopt, "sign-in was not allowed in the browser: access_denied"},
      {"&error=", std::nullopt, "sign-in was not allowed in the browser: "},
      {"", std::nullopt, "google callback missing authorization code"},
      {"&code=c", FakeReply{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"},
       "token exchange failed: status 400 Bad Request: Bad Request"},
      {"&code=c", FakeReply{400, R"({"error":"invalid_grant","error_description":7})"},
       "token exchange failed: status 400 Bad Request: invalid_grant"},
      {"&code=c", FakeReply{500, R"({})"}, "token exchange failed: status 500 Internal Server Error: unknown"},
      {"&code=c", FakeReply{200, "<html>"}, ""},  // checked by prefix below
      {"&code=c", FakeReply{200, R"([1])"}, "token response missing id_token"},
      {"&code=c", FakeReply{200, R"({"id_token":"t"})"}, "firebase: http_error: HTTP status client error (400 Bad Request)"},
  };
  // Only the last case has a usable id_token and gets as far as this reply.
  server.reply("POST", fakes::kIdpPath, FakeReply{400, "{}"});
  for (const Case& c : cases) {
    if (c.token_reply) server.reply("POST", "/google/token", *c.token_reply);
    shell.set_browser([&](const std::string& url) {
      const std::string query = "state=" + query_value(url, "state") + c.callback_query;
      (void)net::Client().send({.url = query_value(url, "redirect_uri") + "/?" + query});
    });
    auto reply = call("sign_in_with_google");
    ASSERT_FALSE(reply.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(reply.error().starts_with("token exchange failed: decode token response: ")) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

TEST_F(AccountCommands, OAuthWaitEndsAndClosesThePortWhenNoBrowserComesBack) {
  int port = 0;
  shell.set_browser([&](const std::string& url) { port = std::stoi(query_value(url, "redirect_uri").substr(17)); });
  // Called directly and not through the dispatcher, because the short timeout is passed as an
  // option.
  auto result = sign_in_with_google(app, auth::OAuthOptions{.callback_timeout = 50ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "google_oauth: timed out waiting for callback");
  ASSERT_GT(port, 0);
  // No value means the request got no answer at all: the listener is closed, unlike a stray's 404.
  EXPECT_FALSE(net::Client().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}).has_value());

  auto apple = sign_in_with_apple(app, auth::OAuthOptions{.callback_timeout = 50ms});
  EXPECT_EQ(apple.error(), "apple_oauth: timed out waiting for callback");

  // When the browser cannot be opened the attempt ends with that error, and not with the timeout
  // of a wait that could not succeed.
  auto no_browser = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no opener"); };
  EXPECT_EQ(auth::google_sign_in(auth_env(app), no_browser).error().text(), "browser open error: no opener");
  EXPECT_EQ(auth::apple_sign_in(auth_env(app), no_browser).error().text(), "browser open error: no opener");
}

// The loopback port a sign-in's authorization address leads back to: Apple's names it in
// its state (its redirect_uri is the vendor's page), Google's in redirect_uri.
int listener_port(const std::string& url) {
  // An Apple state is base64url of a JSON object with the port. A state that does not decode
  // becomes "{}", which has no port and leads on to the redirect address.
  const std::string state = util::base64url_decode(query_value(url, "state")).value_or("{}");
  // Google's state could by chance decode to something that is not an object, hence the check on
  // the type before the key is looked up.
  const json::Value decoded = json::parse_value(state).value_or(json::Value());
  if (decoded.is_object() && decoded.contains("port")) return decoded.value("port", 0);
  return std::stoi(query_value(url, "redirect_uri").substr(std::string_view("http://127.0.0.1:").size()));
}

TEST_F(AccountCommands, CancelEndsTheBrowserWaitAtOnceAndClosesItsPort) {
  using SignIn = std::function<std::expected<records::SessionUser, std::string>()>;
  // Both sign-ins run with their default options here, so that the long default wait is the one
  // being cut short.
  const struct {
    SignIn sign_in;
    std::string error;
  } cases[] = {
      {[&] { return sign_in_with_google(app); }, "google_oauth: sign-in cancelled"},
      {[&] { return sign_in_with_apple(app); }, "apple_oauth: sign-in cancelled"},
  };
  // Nothing waits: no error, and no later sign-in is cancelled in advance.
  EXPECT_EQ(call("cancel_sign_in"), ipc::Reply("null"));
  // Ending in the timeout, and not in "cancelled", shows that the earlier cancel was not kept for
  // the next attempt.
  EXPECT_EQ(sign_in_with_google(app, auth::OAuthOptions{.callback_timeout = 50ms}).error(),
            "google_oauth: timed out waiting for callback");

  for (const auto& c : cases) {
    std::promise<std::string> opened;
    shell.set_browser([&](const std::string& url) { opened.set_value(url); });
    // The sign-in blocks until its browser comes back, so it runs on a second thread while this
    // one plays the cancel.
    auto result = std::async(std::launch::async, c.sign_in);  // waits up to 300 s for the browser
    auto url = opened.get_future();
    ASSERT_EQ(url.wait_for(10s), std::future_status::ready) << c.error;
    const std::string address = "http://127.0.0.1:" + std::to_string(listener_port(url.get()));
    // The stray request gets its 404 without ending the attempt, which makes it a way to see that
    // the port is open; without it, the closed port checked below would prove little.
    ASSERT_TRUE(net::Client().send({.url = address + "/favicon.ico"}).has_value()) << "listening before the cancel";

    EXPECT_EQ(call("cancel_sign_in"), ipc::Reply("null"));
    // Five seconds is far below the default wait, so a sign-in that ignored the cancel would fail
    // here.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.error;
    EXPECT_EQ(result.get().error(), c.error);
    EXPECT_FALSE(net::Client().send({.url = address + "/"}).has_value()) << "port still open: " << c.error;
  }
  EXPECT_FALSE(std::filesystem::exists(session_path()));
}

// The vendor's callback page: decodes the port from the state and forwards the browser.
struct AppleBrowser {
  // Begins with "&" because it is appended straight after the state.
  std::string query_after_state;  // e.g. "&id_token=..."
  void operator()(const std::string& url) const {
    // The state goes back exactly as it came. Base64url uses no characters that need escaping in a
    // query, so it can be appended as it is.
    const std::string state = query_value(url, "state");
    auto decoded = json::parse_value(util::base64url_decode(state).value_or("{}")).value_or(json::Value());
    const int port = decoded.value("port", 0);
    (void)net::Client().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/?state=" +
                                     state + query_after_state});
  }
};

TEST_F(AccountCommands, AppleSignInEndToEndAndItsFailures) {
  server.reply("POST", fakes::kIdpPath, fakes::firebase_sign_in_reply(token(3600), "rt-a", "uid-a"));
  std::string opened;
  shell.set_browser([&](const std::string& url) {
    opened = url;
    const std::string state = query_value(url, "state");
    const int port = json::parse_value(util::base64url_decode(state).value_or("{}")).value_or(json::Value()).value("port", 0);
    // The browser's own requests and other pages come first; they do not end the attempt.
    expect_strays_refused("http://127.0.0.1:" + std::to_string(port), state, "id_token");
    AppleBrowser{"&id_token=apple.id.token&user=%7B%7D"}(url);
  });
  const json::Value user = user_of(call("sign_in_with_apple"));
  EXPECT_EQ(user["user_id"], "uid-a");
  EXPECT_NE(opened.find("client_id=dummy&"), std::string::npos);
  const auto exchange = server.requests("POST", fakes::kIdpPath);
  // A single exchange: none of the stray requests led to one.
  ASSERT_EQ(exchange.size(), 1u);
  const std::string post_body = json::parse_value(exchange[0].body).value()["postBody"];
  // Firebase gets the raw nonce whose hash Apple got.
  const std::string raw_nonce = post_body.substr(post_body.find("&nonce=") + 7);
  // The nonce is the last field of the post body, so everything after the 7 characters of
  // "&nonce=" is its raw value. Hashing it has to give the nonce in the address opened in the
  // browser.
  EXPECT_EQ(util::sha256_hex(raw_nonce), query_value(opened, "nonce"));
  EXPECT_TRUE(post_body.starts_with("id_token=apple.id.token&providerId=apple.com&nonce="));

  // Apple's refusal comes back under the attempt's state, in place of the token.
  shell.set_browser(AppleBrowser{"&error=user_cancelled_authorize"});
  EXPECT_EQ(call("sign_in_with_apple"),
            ipc::Reply(std::unexpected("sign-in was not allowed in the browser: user_cancelled_authorize")));
  // The state is right and there is no error, but the token is missing; `user` alone does not make
  // a sign-in.
  shell.set_browser(AppleBrowser{"&user=%7B%7D"});
  EXPECT_EQ(call("sign_in_with_apple"), ipc::Reply(std::unexpected("apple callback missing id_token")));
}

}  // namespace
}  // namespace orvane::commands
