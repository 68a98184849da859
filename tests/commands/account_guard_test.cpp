// What may stop a sign-in as another account, seen from outside through the commands, the
// drain and the fake backend: the work of the account before that has not reached the
// backend (changes, recordings not transcribed yet), the owner an older version left, and
// another sign-in under way.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/auth.h"
#include "commands/backend_library_fixture.h"
#include "support/transcription_wait.h"
#include "commands/meeting_edit.h"
#include "commands/sync.h"
#include "db/account_owner.h"
#include "keychain/key_move.h"
#include "state/meeting_state.h"
#include "sync/drain.h"
#include "transcribe/archive.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using fakes::RecordedRequest;

constexpr const char* kMeetings = "/backend/v1/meetings";

struct Account {
  std::string uid, email;
};
const Account kA{"uid-a", "a@orvane.test"};
const Account kB{"uid-b", "b@orvane.test"};

// The page of a stopped meeting: its events, and whether the job has told how it ended.
class JobPage : public ipc::Channel {
 public:
  void send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    if (json_text.find("TranscriptError") != std::string::npos || json_text.find("TranscriptReady") != std::string::npos)
      ended_ = json_text;
    changed_.notify_all();
  }
  std::optional<std::string> wait_for_end() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, test::kTranscriptionWait, [&] { return ended_.has_value(); });
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> ended_;
};

// Each e-mail sign-in at the fake identity service hands out a token of its account; the
// backend takes the bootstrap and answers the meeting uploads with `post_status`.
class AccountGuard : public test::BackendLibraryTest {
 protected:
  void SetUp() override {
    BackendLibraryTest::SetUp();
    register_auth_commands(app.commands);
    register_meeting_edit_commands(app.commands);
    register_sync_commands(app.commands);
    const auto answer = [this](const RecordedRequest& r) {
      auto body = json::parse_value(r.body);
      const std::string email = body && body->is_object() ? body->value("email", std::string()) : "";
      const Account& who = email == kA.email ? kA : kB;
      if (&who == &kA && a_refused) return FakeReply{400, R"({"error":{"message":")" + *a_refused + R"("}})"};
      return fakes::firebase_sign_in_reply(token_of(who), "rt-" + who.uid, who.uid, "3600", who.email);
    };
    auth.server.on("POST", fakes::kSignInPath, answer);
    auth.server.on("POST", fakes::kSignUpPath, answer);
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  }

  std::string token_of(const Account& who) const {
    return fakes::id_token_for(clock.now_unix_ms() / 1000 + 3600, who.email, who.uid);
  }
  ipc::Reply sign_in(const Account& who, const char* command = "sign_in_with_password") {
    return call(command, json::parse_value(R"({"email":")" + who.email + R"(","password":"pw"})").value());
  }
  // What a sign-in answered: the user it let in, with the refused changes its wipe
  // discarded, or its refusal.
  static std::string outcome(const ipc::Reply& r) {
    if (!r) return r.error();
    const json::Value user = json::parse_value(*r).value_or(json::Value());
    std::string answer = "let in as " + user.value("user_id", std::string("?"));
    if (user.contains("discarded_changes") || user.contains("discarded_reason")) {
      answer += ", discarding " + user.value("discarded_changes", json::Value()).dump() + " refused (" +
                user.value("discarded_reason", std::string("?")) + ")";
    }
    return answer;
  }
  static std::string let_in(const Account& who) { return "let in as " + who.uid; }

  void store_session(const Account& who) {
    ASSERT_TRUE(auth::save_session_file(auth.session, {token_of(who), "rt-" + who.uid, who.uid}).has_value());
  }
  std::optional<std::string> stored_user() {
    auto stored = auth::load_session_file(auth.session);
    if (!stored || !*stored) return std::nullopt;
    return (*stored)->user_id;
  }
  std::optional<std::string> owner() {
    auto lease = app.pool.load()->acquire();
    return db::read_account_owner(**lease).value_or(std::nullopt);
  }
  void set_owner(const Account& who) {
    auto lease = app.pool.load()->acquire();
    ASSERT_TRUE(db::record_account_owner(**lease, who.uid).has_value());
  }
  void add_meeting(const std::string& id) {
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('" + id + "', 'T', 1, 'done')");
  }
  // A title edit of the meeting, queued as the page makes it.
  void edit_title(const std::string& id) {
    const ipc::Reply edited =
        call("update_meeting_title", json::parse_value(R"({"meetingId":")" + id + R"(","title":"edited"})").value());
    ASSERT_TRUE(edited.has_value()) << edited.error();
  }
  // One pass of the drain under the stored session.
  void drain_once() {
    sync::DrainEnv env{app.pool.load(), sync::BackendEnv{auth_env(app)}, clock, {}, last_sync_at};
    sync::DrainState state;
    (void)sync::drain_pass(env, state);
  }
  // The recording of `id` stops while the cloud answers 503 and the local model cannot be
  // fetched: the job is kept 'processing' for the next start, with both tracks.
  void record_untranscribed(const std::string& id) {
    auth.server.reply("POST", "/backend/v1/transcribe", FakeReply{503, ""});
    auth.server.reply("GET", "/models/ggml-small.en-q5_1.bin", FakeReply{404, ""});
    std::vector<float> tone(16000 * 4);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    const std::filesystem::path folder = dir.path() / "recordings";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(transcribe::write_wav_16k(folder / (id + "_mic.wav"), tone));
    ASSERT_TRUE(transcribe::write_wav_16k(folder / (id + "_sys.wav"), tone));
    auto page = std::make_shared<JobPage>();
    transcribe::StoppedMeeting stopped{id, folder / (id + "_mic.wav"), folder / (id + "_sys.wav"), "dev-a", page,
                                       auth::account_generation(app.session_file)};
    ASSERT_TRUE(transcribe::start_job_after_stop(app, std::move(stopped)).has_value());
    const std::optional<std::string> ended = page->wait_for_end();
    ASSERT_TRUE(ended.has_value()) << "the transcription did not end";
    EXPECT_NE(ended->find("the recording is kept"), std::string::npos) << *ended;
    for (int i = 0; i < 20'000 && transcribe::any_meeting_run_held(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(transcribe::any_meeting_run_held());
    ASSERT_EQ(count("SELECT COUNT(*) FROM transcription_jobs WHERE status = 'processing'"), 1);
  }
  bool tracks_kept(const std::string& id) {
    const std::filesystem::path folder = dir.path() / "recordings";
    return std::filesystem::exists(folder / (id + "_mic.wav")) && std::filesystem::exists(folder / (id + "_sys.wav"));
  }

  std::atomic<std::int64_t> last_sync_at{0};
  // Firebase's code for a sign-in as A, when it refuses it.
  std::optional<std::string> a_refused;
};

// A's meeting a1 is on this computer with what still waits of it; B signs in. A change the
// backend refused for good (413, 400) will never sync and lets B in, whose answer names it
// as discarded; a change in passing (a 500, a conflict the next try may clear) or a
// recording not transcribed yet refuses B,
// and the text counts what waits as the sync status does, and names a refused change as
// lost either way.
TEST_F(AccountGuard, ASwitchIsRefusedOnlyForWhatCanStillReachTheBackend) {
  struct Case {
    const char* name;
    int post_status;  // of the backend to a1's title edit; 0: no edit
    bool untranscribed;
    std::uint64_t pending, recordings;  // as get_sync_status reports them before B signs in
    std::string answer;                 // to B's sign-in
    int tries = 1;                      // answers of the backend to the edit before B signs in
  } cases[] = {
      {"nothing waits", 0, false, 0, 0, let_in(kB)},
      {"a change waits after a 500", 500, false, 1, 0,
       "1 change of a@orvane.test has not synced yet and signing in as another account would discard it. Sign in as "
       "a@orvane.test again to sync it, or sign in as a@orvane.test and sign out to discard it."},
      {"a change waits after two conflicts (409)", 409, false, 1, 0,
       "1 change of a@orvane.test has not synced yet and signing in as another account would discard it. Sign in as "
       "a@orvane.test again to sync it, or sign in as a@orvane.test and sign out to discard it.",
       2},
      {"a change refused for good (413)", 413, false, 0, 0, let_in(kB) + ", discarding 1 refused (http_413: )"},
      {"a change refused for good (400)", 400, false, 0, 0, let_in(kB) + ", discarding 1 refused (http_400: )"},
      {"a recording waits for its transcript", 0, true, 0, 1,
       "1 recording of a@orvane.test waits for its transcript and signing in as another account would discard it. "
       "Sign in as a@orvane.test again to keep it, or sign in as a@orvane.test and sign out to discard it."},
      {"a recording waits and a change was refused for good", 413, true, 0, 1,
       "1 recording of a@orvane.test waits for its transcript and signing in as another account would discard it. "
       "Sign in as a@orvane.test again to keep it, or sign in as a@orvane.test and sign out to discard it. "
       "1 change of a@orvane.test was not accepted by the backend (http_413: ) and will be lost either way."},
      {"a change and a recording wait", 500, true, 1, 1,
       "1 change of a@orvane.test has not synced yet and 1 recording waits for its transcript and signing in as "
       "another account would discard them. Sign in as a@orvane.test again to sync and keep them, or sign in as "
       "a@orvane.test and sign out to discard them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    ASSERT_EQ(outcome(sign_in(kA)), let_in(kA));
    add_meeting("a1");
    if (c.untranscribed) record_untranscribed("a1");
    if (c.post_status) {
      auth.server.reply("POST", kMeetings, FakeReply{c.post_status, ""});
      edit_title("a1");
      for (int n = 0; n < c.tries; ++n) {
        clock.advance(300s);  // past any back-off
        drain_once();
      }
      ASSERT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1) << "the drain keeps the change";
      ASSERT_EQ(count("SELECT attempts FROM sync_queue WHERE last_error IS NOT NULL"), c.tries) << "tried so often";
    }
    const json::Value status = ok("get_sync_status");
    EXPECT_EQ(status.value("pending", std::uint64_t{99}), c.pending) << status.dump();
    EXPECT_EQ(status.value("waitingRecordings", std::uint64_t{99}), c.recordings) << status.dump();
    EXPECT_EQ(status.value("refusedChanges", std::uint64_t{99}), c.pending == 0 && c.post_status ? 1u : 0u)
        << status.dump();
    EXPECT_EQ(ok("get_pending_count"), json::Value(c.pending));

    EXPECT_EQ(outcome(sign_in(kB)), c.answer);
    const bool refused = c.answer.rfind(let_in(kB), 0) != 0;
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'a1'"), refused ? 1 : 0);
    EXPECT_EQ(stored_user(), refused ? kA.uid : kB.uid);
    if (c.untranscribed) {
      EXPECT_EQ(tracks_kept("a1"), refused);
      EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs"), refused ? 1 : 0);
    }
  }
}

// An older version's sign-out left the owner row naming A while B's session is stored, or
// lost its session and recorded no owner; then the program starts and someone signs in.
// The stored session's user owns the data; data of no known account goes to nobody: it is
// wiped, once told when some of it has not reached the backend.
TEST_F(AccountGuard, AtStartTheStoredSessionsUserOwnsTheDataAndChangesOfNoKnownAccountGoToNobody) {
  struct Case {
    const char* name;
    const Account* owner;    // the row; null: none
    const Account* session;  // stored; null: none
    bool change_waits;       // an edit of meeting m1 queued, not sent
    const Account* signer;
    std::string answer;
    bool kept;                   // m1 and its change
    bool again = false;          // told, the signer signs in again: let in, m1 and what waits of it wiped
    bool untranscribed = false;  // m1's recording waits for its transcript
    // What an earlier version left in keys-dev.json and provider.txt; null: no file.
    const char* key_file = nullptr;
    const char* choice_file = nullptr;
  } cases[] = {
      {"an older owner row, the session's user signs in", &kA, &kB, true, &kB, let_in(kB), true},
      {"an older owner row, its user signs in", &kA, &kB, true, &kA,
       "1 change of b@orvane.test has not synced yet and signing in as another account would discard it. Sign in as "
       "b@orvane.test again to sync it, or sign in as b@orvane.test and sign out to discard it.",
       true},
      {"no owner and no session, a change waits", nullptr, nullptr, true, &kB,
       "1 change made on this computer under an account that is no longer known has not synced yet. Signing in would "
       "discard it with that account's data, so the sign-in was stopped and it is kept. Sign in again to discard it "
       "and go on.",
       true, true},
      {"no owner and no session, a recording waits for its transcript", nullptr, nullptr, false, &kB,
       "1 recording made on this computer under an account that is no longer known waits for its transcript. "
       "Signing in would discard it with that account's data, so the sign-in was stopped and it is kept. Sign in "
       "again to discard it and go on.",
       true, true, true},
      {"no owner and no session, a change and a recording wait", nullptr, nullptr, true, &kB,
       "1 change made on this computer under an account that is no longer known has not synced yet and 1 recording "
       "waits for its transcript. Signing in would discard them with that account's data, so the sign-in was "
       "stopped and they are kept. Sign in again to discard them and go on.",
       true, true, true},
      {"no owner and no session, nothing waits", nullptr, nullptr, false, &kB, let_in(kB), false},
      {"no owner and no session, a change waits, provider settings kept", nullptr, nullptr, true, &kB,
       "1 change made on this computer under an account that is no longer known has not synced yet. Signing in would "
       "discard it with that account's data, so the sign-in was stopped and it is kept. The provider key for openai "
       "and the provider choice (gemini) that an earlier version kept on this computer would go with it: they are "
       "never handed to another account. Sign in again to discard it and go on.",
       true, true, false, R"({"openai":"sk-kept-1","gemini":"  "})", "gemini\n"},
      {"no owner and no session, a change waits, a blank key and no provider chosen", nullptr, nullptr, true, &kB,
       "1 change made on this computer under an account that is no longer known has not synced yet. Signing in would "
       "discard it with that account's data, so the sign-in was stopped and it is kept. Sign in again to discard it "
       "and go on.",
       true, true, false, R"({"openai":" "})", "orvane"},
  };
  const std::filesystem::path keys = auth.dir / "roaming" / keychain::kKeysFileName;
  const std::filesystem::path choice = dir / keychain::kProviderFileName;
  auth.server.reply("POST", kMeetings, FakeReply{200, "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    app.unknown_changes_told = false;  // each case is a run of its own
    add_meeting("m1");
    if (c.untranscribed) record_untranscribed("m1");
    std::filesystem::remove(keys);
    std::filesystem::remove(choice);
    if (c.key_file) std::ofstream(keys) << c.key_file;
    if (c.choice_file) std::ofstream(choice) << c.choice_file;
    if (c.session) store_session(*c.session);
    if (c.change_waits) edit_title("m1");
    if (c.owner) set_owner(*c.owner);
    const std::size_t posts_before = auth.server.requests("POST", kMeetings).size();

    reconcile_account_owner(app, *app.pool.load());  // the start
    EXPECT_EQ(owner(), c.session ? std::optional(c.session->uid) : std::nullopt);

    EXPECT_EQ(outcome(sign_in(*c.signer)), c.answer);
    const bool refused = c.answer != let_in(*c.signer);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), c.kept ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), c.change_waits && c.kept ? 1 : 0);
    if (c.untranscribed) EXPECT_TRUE(tracks_kept("m1")) << "a recording that waits was deleted without a word";
    EXPECT_EQ(stored_user(), refused ? (c.session ? std::optional(c.session->uid) : std::nullopt)
                                     : std::optional(c.signer->uid));
    // The change goes out under its own account's token, or not at all.
    drain_once();
    const std::vector<RecordedRequest> posts = auth.server.requests("POST", kMeetings);
    for (std::size_t i = posts_before; i < posts.size(); ++i) {
      ASSERT_NE(c.session, nullptr) << "a change of no known account went out";
      EXPECT_EQ(posts[i].header("authorization").value_or(""), "Bearer " + token_of(*c.session))
          << "the change of " << c.session->email << " went out under another token";
    }
    EXPECT_EQ(posts.size() - posts_before, c.change_waits && c.kept && c.session ? 1u : 0u);
    if (c.key_file) EXPECT_TRUE(std::filesystem::exists(keys) && std::filesystem::exists(choice)) << "kept when refused";
    if (c.again) {
      EXPECT_EQ(outcome(sign_in(*c.signer)), let_in(*c.signer));
      EXPECT_FALSE(std::filesystem::exists(keys) || std::filesystem::exists(choice)) << "handed to the signer";
      EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs"), 0);
      EXPECT_FALSE(tracks_kept("m1"));
      drain_once();
      EXPECT_EQ(auth.server.requests("POST", kMeetings).size(), posts.size()) << "the discarded change went out";
    }
  }
}


// A's change waits (the backend answered 500) when Firebase no longer has A's account:
// it ends A's session saying so (the refresh of the launch check or the drain), or A's own
// sign-in does. B is told once that the change is lost and the next sign-in of B goes
// through and discards it, in the same run or after a restart; while A's account may still
// sign in (sessions ended, a network failure), B stays refused and the text says how to
// keep the change. A sign-up is refused before it creates its account, and says sign-up.
TEST_F(AccountGuard, WorkOfAnAccountFirebaseNoLongerHasIsNamedAsLostOnceAndThenDiscarded) {
  const std::string waits =
      "1 change of a@orvane.test has not synced yet and signing in as another account would discard it. Sign in as "
      "a@orvane.test again to sync it, or sign in as a@orvane.test and sign out to discard it.";
  const std::string lost =
      "1 change of a@orvane.test has not synced yet, and can no longer reach that account: it has been disabled or "
      "deleted, so it is lost. Signing in as another account discards it with that account's data; the sign-in was "
      "stopped once to say so. Sign in again to go on.";
  const auto refusal = [](const char* code) {
    return FakeReply{400, std::string(R"({"error":{"message":")") + code + R"("}})"};
  };
  struct Case {
    const char* name;
    FakeReply refresh;                   // of A's session, asked before B signs in
    std::optional<std::string> a_again;  // Firebase's refusal of A's sign-in, tried after B's first
    const char* command;                 // B's
    std::string first, second;           // B's two answers
    bool restart = false;                // the program starts again before B's second try
  } cases[] = {
      {"A disabled", refusal("USER_DISABLED"), std::nullopt, "sign_in_with_password", lost, let_in(kB)},
      {"A deleted", refusal("USER_NOT_FOUND"), std::nullopt, "sign_in_with_password", lost, let_in(kB)},
      // The ended session is gone with the run that ended it: the account is not named.
      {"A disabled, then a restart", refusal("USER_DISABLED"), std::nullopt, "sign_in_with_password", lost,
       "1 change of the account signed in before has not synced yet, and can no longer reach that account: it has "
       "been disabled or deleted, so it is lost. Signing in as another account discards it with that account's "
       "data; the sign-in was stopped once to say so. Sign in again to go on.",
       true},
      {"A deleted, seen by A's sign-in", refusal("INVALID_REFRESH_TOKEN"), "EMAIL_NOT_FOUND", "sign_in_with_password",
       waits, lost},
      {"A disabled, seen by A's sign-in", FakeReply{503, ""}, "USER_DISABLED", "sign_in_with_password", waits, lost},
      {"A's sessions ended, A's password mistyped", refusal("TOKEN_EXPIRED"), "INVALID_LOGIN_CREDENTIALS",
       "sign_in_with_password", waits, waits},
      {"the service cannot be reached", FakeReply{503, ""}, std::nullopt, "sign_in_with_password", waits, waits},
      {"A still signs in", fakes::firebase_refresh_reply(token_of(kA), "rt-a2", kA.uid), std::nullopt,
       "sign_in_with_password", waits, waits},
      {"B signs up, A still signs in", fakes::firebase_refresh_reply(token_of(kA), "rt-a2", kA.uid), std::nullopt,
       "sign_up_with_password",
       "1 change of a@orvane.test has not synced yet and signing up for a new account would discard it. Sign in as "
       "a@orvane.test again to sync it, or sign in as a@orvane.test and sign out to discard it.",
       ""},
      {"B signs up, A disabled", refusal("USER_DISABLED"), std::nullopt, "sign_up_with_password",
       "1 change of a@orvane.test has not synced yet, and can no longer reach that account: it has been disabled or "
       "deleted, so it is lost. Signing up for a new account discards it with that account's data; the sign-up was "
       "stopped once to say so. Sign up again to go on.",
       let_in(kB)},
  };
  // As the program's hooks do: the service's end of a session reaches the account rules.
  app.session_file.ended->announce = [this](std::string_view code) { note_session_ended(app, code); };
  const auto new_run = [this] {
    app.gone_owner_told = false;
    std::lock_guard lock(app.session_file.ended->mutex);
    app.session_file.ended->code.clear();
    app.session_file.ended->who = {};
  };
  auth.server.reply("POST", kMeetings, FakeReply{500, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_refused.reset();
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    new_run();
    ASSERT_EQ(outcome(sign_in(kA)), let_in(kA));
    add_meeting("a1");
    edit_title("a1");
    drain_once();
    ASSERT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1) << "the drain keeps the change";
    auth.server.reply("POST", fakes::kRefreshPath, c.refresh);
    (void)call("refresh_session");
    const std::size_t sign_ups = auth.server.requests("POST", fakes::kSignUpPath).size();

    EXPECT_EQ(outcome(sign_in(kB, c.command)), c.first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
    EXPECT_NE(stored_user(), kB.uid);
    EXPECT_EQ(auth.server.requests("POST", fakes::kSignUpPath).size(), sign_ups) << "an account made in vain";
    if (c.a_again) {
      a_refused = c.a_again;
      EXPECT_FALSE(sign_in(kA).has_value());
    }
    if (c.restart) {
      new_run();
      reconcile_account_owner(app, *app.pool.load());
    }
    if (c.second.empty()) continue;
    EXPECT_EQ(outcome(sign_in(kB, c.command)), c.second);
    const bool let = c.second == let_in(kB);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'a1'"), let ? 0 : 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), let ? 0 : 1);
    EXPECT_EQ(stored_user() == kB.uid, let);
    if (c.restart) EXPECT_EQ(outcome(sign_in(kB, c.command)), let_in(kB));
  }
}

// A sign-in as B holds the start flag while it wipes A's data (kept waiting here on the
// recording state); a second sign-in, or a sign-out, asked meanwhile is refused with a
// text that says why. Nothing records.
TEST_F(AccountGuard, ASignInOrSignOutWhileAnotherSignInWipesSaysSo) {
  struct Case {
    const char* name;
    bool signs_out;
    std::string answer;
  } cases[] = {
      {"a second sign-in", false, std::string(kSwitchWhileSigningIn)},
      {"a sign-out", true, std::string(kSignOutWhileSigningIn)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    ASSERT_EQ(outcome(sign_in(kA)), let_in(kA));
    add_meeting("a1");
    std::future<ipc::Reply> first;
    {
      auto held = app.meeting_state.lock();
      ASSERT_TRUE(held.has_value());
      first = std::async(std::launch::async, [&] { return sign_in(kB); });
      for (int i = 0; i < 60'000 && !app.meeting_state.start_in_progress(); ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(app.meeting_state.start_in_progress()) << "the first sign-in never began its wipe";
      EXPECT_TRUE(std::holds_alternative<state::Idle>(**held)) << "nothing records";
      const ipc::Reply second = c.signs_out ? call("sign_out") : sign_in(kB);
      EXPECT_EQ(second ? "answered " + *second : second.error(), c.answer);
    }
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome(first.get()), let_in(kB));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'a1'"), 0);
    EXPECT_EQ(stored_user(), kB.uid);
  }
}

}  // namespace
}  // namespace orvane::commands
