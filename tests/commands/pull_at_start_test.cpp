// When the fresh-device pull starts without a sign-in: at start-up, after a run that ended
// before its pull did (or before one began), and for whom.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/session_store.h"
#include "commands/auth.h"
#include "commands/backend_library_fixture.h"
#include "commands/bootstrap.h"
#include "db/pull_progress.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

class PullAtStart : public test::BackendLibraryTest {
 protected:
  void SetUp() override {
    BackendLibraryTest::SetUp();
    register_auth_commands(app.commands);
    app.hooks.fresh_device_pull = [this](state::App&, std::shared_ptr<db::Pool>) -> std::expected<std::int64_t, std::string> {
      std::lock_guard lock(mutex);
      ++pulls;
      pulled.notify_all();
      return 0;
    };
  }
  // Whether a pull started within a generous wait; none started is told at once when
  // the log has no line of it.
  bool pull_started(int before, const std::string& log) {
    if (log.find("resuming pull_from_backend") == std::string::npos) return false;
    std::unique_lock lock(mutex);
    return pulled.wait_for(lock, 20s, [&] { return pulls > before; });
  }

  std::mutex mutex;
  std::condition_variable pulled;
  int pulls = 0;
};

TEST_F(PullAtStart, StartsForTheStoredSessionOfTheOwnerWhenNoPullHasFinished) {
  struct Case {
    const char* name;
    const char* session_user;  // none: signed out
    const char* owner;         // the account_owner row, or none
    const char* progress;      // the pull_progress row, or none
    bool meeting;              // the database holds one
    bool pulled;
  } cases[] = {
      {"signed out, a pull cut short", nullptr, nullptr, "(1, 'c1', 0)", false, false},
      {"signed in, no pull began, no meeting", "uid-a", "uid-a", nullptr, false, true},
      {"signed in, no pull began, no meeting, no owner yet", "uid-a", nullptr, nullptr, false, true},
      {"signed in, no pull began, a meeting", "uid-a", "uid-a", nullptr, true, false},
      {"signed in, a pull cut short", "uid-a", "uid-a", "(1, 'c1', 0)", true, true},
      {"signed in, a pull cut short before its first page", "uid-a", nullptr, "(1, NULL, 0)", false, true},
      {"signed in, the pull finished, no meeting left", "uid-a", "uid-a", "(1, NULL, 1)", false, false},
      {"signed in as another user than the owner, a pull cut short", "uid-b", "uid-a", "(1, NULL, 0)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meetings");
    exec("DELETE FROM account_owner");
    exec("DELETE FROM pull_progress");
    (void)auth::delete_session_file(app.session_file);
    if (c.session_user) ASSERT_TRUE(auth::save_session_file(app.session_file, {"tok", "rt", c.session_user}));
    if (c.owner) exec(std::string("INSERT INTO account_owner (id, user_id) VALUES (1, '") + c.owner + "')");
    if (c.progress) exec(std::string("INSERT INTO pull_progress (id, cursor, finished) VALUES ") + c.progress);
    if (c.meeting) exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m1', 'T', 1, 'done')");

    const int before = pulls;
    testing::internal::CaptureStderr();
    resume_pull_at_start(app, app.pool.load());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pull_started(before, log), c.pulled) << log;
  }
}

// A sign-in pulls its account also where the database holds meetings when the pull on
// record is not that account's: one of no known account (an older version's record names
// none) or of another account says nothing of what this account has. The pull it starts is
// on record as this account's, from the first page unless it goes on with its own cursor.
TEST_F(PullAtStart, ASignInPullsWhenThePullOnRecordIsNotItsAccounts) {
  auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  auth.server.on("POST", fakes::kSignInPath, [this](const fakes::RecordedRequest&) {
    return fakes::firebase_sign_in_reply(fakes::id_token_for(auth.now_s() + 3600, "a@orvane.test", "uid-a"), "rt",
                                         "uid-a", "3600", "a@orvane.test");
  });
  struct Case {
    const char* name;
    const char* progress;  // (id, cursor, finished), or none
    const char* user;      // of the record, or none
    bool pulled;
    std::string after;  // the record: user cursor finished
  } cases[] = {
      {"no pull on record", nullptr, nullptr, false, ""},
      {"a finished pull of no known account", "(1, NULL, 1)", nullptr, true, "uid-a - 0"},
      {"a finished pull of another account", "(1, NULL, 1)", "uid-b", true, "uid-a - 0"},
      {"an unfinished pull of another account", "(1, 'c1', 0)", "uid-b", true, "uid-a - 0"},
      {"an unfinished pull of no known account", "(1, 'c1', 0)", nullptr, true, "uid-a - 0"},
      {"a finished pull of this account", "(1, 'c9', 1)", "uid-a", false, "uid-a c9 1"},
      {"an unfinished pull of this account", "(1, 'c1', 0)", "uid-a", true, "uid-a c1 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meetings");
    exec("DELETE FROM pull_progress");
    exec("INSERT OR REPLACE INTO account_owner (id, user_id) VALUES (1, 'uid-a')");
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m1', 'T', 1, 'done')");
    if (c.progress) exec(std::string("INSERT INTO pull_progress (id, cursor, finished) VALUES ") + c.progress);
    if (c.user) exec(std::string("UPDATE pull_progress SET user_id = '") + c.user + "'");

    const int before = pulls;
    testing::internal::CaptureStderr();
    const ipc::Reply signed_in =
        call("sign_in_with_password", json::parse_value(R"({"email":"a@orvane.test","password":"pw"})").value());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    EXPECT_EQ(pull_started(before, log), c.pulled) << log;
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 1);
    auto lease = app.pool.load()->acquire();
    auto record = db::query_optional(**lease,
                                     "SELECT COALESCE(user_id, '?') || ' ' || COALESCE(cursor, '-') || ' ' || finished "
                                     "FROM pull_progress",
                                     [](db::Statement& st) { return st.text(0); });
    EXPECT_EQ(record ? record->value_or("") : "<" + record.error().message + ">", c.after);
  }
}

// The pull of an empty database is on record before the bootstrap request is answered: a
// process that ends during that request, which may wait a minute, pulls at its next start.
TEST_F(PullAtStart, ASignInRecordsThePullBeforeTheBootstrapIsAnswered) {
  std::optional<db::PullProgress> at_bootstrap;
  bool read = false;
  auth.server.on("POST", "/backend/v1/auth/bootstrap", [&](const fakes::RecordedRequest&) {
    auto lease = app.pool.load()->acquire();
    if (lease) {
      auto progress = db::read_pull_progress(**lease);
      read = progress.has_value();
      if (progress) at_bootstrap = *progress;
    }
    return FakeReply{204, ""};
  });
  auth.server.on("POST", fakes::kSignInPath, [this](const fakes::RecordedRequest&) {
    return fakes::firebase_sign_in_reply(fakes::id_token_for(auth.now_s() + 3600, "a@orvane.test", "uid-a"), "rt",
                                         "uid-a", "3600", "a@orvane.test");
  });
  ASSERT_TRUE(call("sign_in_with_password", json::parse_value(R"({"email":"a@orvane.test","password":"pw"})").value())
                  .has_value());
  ASSERT_TRUE(read) << "the bootstrap request never came";
  ASSERT_TRUE(at_bootstrap.has_value()) << "no pull on record while the bootstrap request waits";
  EXPECT_FALSE(at_bootstrap->finished);
  EXPECT_FALSE(at_bootstrap->cursor.has_value());
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(pulled.wait_for(lock, 20s, [&] { return pulls == 1; }));
  }
}

}  // namespace
}  // namespace orvane::commands
