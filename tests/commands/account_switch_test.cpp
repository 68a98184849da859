// One device, two accounts: what a sign-in as someone else does to the data, the queue and
// the provider keys that the account before left, seen from outside through the commands
// and the fake backend.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "commands/auth.h"
#include "commands/backend_library_fixture.h"
#include "commands/byok.h"
#include "commands/meeting.h"
#include "commands/meeting_edit.h"
#include "commands/summary.h"
#include "commands/sync.h"
#include "db/account_owner.h"
#include "keychain/key_move.h"
#include "runtime/oneshot.h"
#include "state/meeting_state.h"
#include "summary/auto.h"
#include "summary/summary_fixture.h"
#include "transcribe/archive.h"
#include "transcribe/job.h"
#include "transcribe/meeting_transcription.h"
#include "sync/drain.h"
#include "sync/pull.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using fakes::RecordedRequest;

constexpr const char* kMeetings = "/backend/v1/meetings";

std::string email_of(const RecordedRequest& r) {
  auto body = json::parse_value(r.body);
  return body && body->is_object() ? body->value("email", std::string()) : std::string();
}

// Two accounts at the fake backend. Each e-mail sign-in hands out a new ID token (the
// first of A's expires within the refresh margin); the backend answers every request by
// the account of its token, and keeps the provider keys each account was given.
class AccountSwitch : public test::BackendLibraryTest {
 protected:
  struct Account {
    std::string uid, email;
    std::vector<std::string> meetings;  // what the backend holds for it
    std::vector<std::string> tokens;    // handed out, oldest first
  };

  void SetUp() override {
    BackendLibraryTest::SetUp();
    register_auth_commands(app.commands);
    register_meeting_edit_commands(app.commands);
    register_sync_commands(app.commands);
    register_byok_commands(app.commands);
    app.hooks.fresh_device_pull = [this](state::App& a, std::shared_ptr<db::Pool> p) {
      auto n = sync::fresh_device_pull(a, std::move(p));
      std::lock_guard lock(mutex);
      ++pulls_done;
      pulled.notify_all();
      return n;
    };
    auth.server.on("POST", fakes::kSignInPath, [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      Account& who = email_of(r) == a.email ? a : b;
      const std::int64_t life = who.tokens.empty() && &who == &a ? 10 : 3600;
      who.tokens.push_back(fakes::id_token_for(now_s() + life + static_cast<std::int64_t>(who.tokens.size()),
                                               who.email, who.uid));
      return fakes::firebase_sign_in_reply(who.tokens.back(), "rt-" + who.uid, who.uid, "3600", who.email);
    });
    auth.server.reply("POST", fakes::kRefreshPath, FakeReply{400, R"({"error":{"message":"TOKEN_EXPIRED"}})"});
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
    auth.server.reply("GET", "/backend/v1/folders", FakeReply{200, R"({"folders":[]})"});
    auth.server.reply("GET", "/backend/v1/templates", FakeReply{200, R"({"templates":[]})"});
    auth.server.on("GET", kMeetings, [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      const Account* who = owner_of(r.bearer_token());
      if (!who) return FakeReply{401, ""};
      std::string body = R"({"meetings":[)";
      for (std::size_t i = 0; i < who->meetings.size(); ++i) {
        body += (i ? "," : "") + std::string(R"({"id":")") + who->meetings[i] + R"(","title":"T )" +
                who->meetings[i] + R"(","started_at":)" + std::to_string(100 + i) +
                R"(,"device_id":"dev-remote","client_updated_at":5})";
      }
      return FakeReply{200, body + "]}"};
    });
    auth.server.on("GET", "/backend/v1/me/llm", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      std::string keys;
      for (const std::string& provider : stored_keys[owner_uid(r.bearer_token())]) {
        keys += (keys.empty() ? "" : ",") + ("\"" + provider + R"(":{"last4":"cret"})");
      }
      return FakeReply{200, R"({"provider":"orvane","keys":{)" + keys + "}}"};
    });
  }

  std::int64_t now_s() const { return clock.now_unix_ms() / 1000; }
  const Account* owner_of(const std::string& token) const {
    for (const Account* who : {&a, &b})
      for (const std::string& t : who->tokens)
        if (t == token) return who;
    return nullptr;
  }
  static std::string user_id_of(const ipc::Reply& r) {
    if (!r) return "<" + r.error() + ">";
    return json::parse_value(*r).value_or(json::Value()).value("user_id", std::string("<none>"));
  }
  std::string owner_uid(const std::string& token) const {
    const Account* who = owner_of(token);
    return who ? who->uid : "";
  }

  ipc::Reply sign_in(const Account& who) {
    return call("sign_in_with_password", json::parse_value(R"({"email":")" + who.email + R"(","password":"pw"})").value());
  }
  // Waits for the pull that a sign-in started on an empty device.
  void wait_for_pulls(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(pulled.wait_for(lock, 20s, [&] { return pulls_done >= n; })) << "no pull ended";
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& m : ok("list_meetings")) ids.push_back(m["id"]);
    return ids;
  }
  // The requests that carried a token of `who`.
  std::vector<RecordedRequest> sent_by(const Account& who) {
    std::lock_guard lock(mutex);
    std::vector<RecordedRequest> out;
    for (auto& r : auth.server.requests())
      if (owner_of(r.bearer_token()) == &who) out.push_back(std::move(r));
    return out;
  }

  std::mutex mutex;
  std::condition_variable pulled;
  int pulls_done = 0;
  std::map<std::string, std::set<std::string>> stored_keys;  // uid -> providers
  Account a{"uid-a", "a@orvane.test", {"a1", "a2", "a3"}, {}};
  Account b{"uid-b", "b@orvane.test", {"b1"}, {}};
};

// A signs in and is pulled; a title edit waits behind a 503; the token refresh is refused,
// so the page shows the sign-in screen, and B signs in there.
TEST_F(AccountSwitch, AnotherAccountNeverSeesOrSendsTheDataOfTheAccountBefore) {
  const std::string secret = "A's private title";
  int first_post = 0;
  auth.server.on("POST", kMeetings, [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (first_post++ == 0) return FakeReply{503, ""};
    const Account* who = owner_of(r.bearer_token());
    // A's first token has expired by then.
    if (who == &a && r.bearer_token() == a.tokens.front()) return FakeReply{401, ""};
    return FakeReply{200, "{}"};
  });
  std::atomic<std::int64_t> last_sync_at{0};
  sync::DrainEnv drain{app.pool.load(), sync::BackendEnv{auth_env(app)}, clock, {}, last_sync_at};
  sync::DrainState drain_state;
  auto drain_pass = [&] { (void)sync::drain_pass(drain, drain_state); };

  ASSERT_TRUE(sign_in(a).has_value());
  wait_for_pulls(1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"a3", "a2", "a1"}));
  const ipc::Reply edited =
      call("update_meeting_title", json::parse_value(R"({"meetingId":"a1","title":")" + secret + "\"}").value());
  ASSERT_TRUE(edited.has_value()) << edited.error();
  drain_pass();  // 503: the queue is parked
  ASSERT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 1);
  const ipc::Reply session = call("get_session");
  ASSERT_FALSE(session.has_value()) << "the refresh was refused: the sign-in screen shows";

  // B is refused: the edit of A has not reached the backend, and a sign-in as B would
  // discard it. The text names the way out; nothing of A's is touched.
  const ipc::Reply refused = sign_in(b);
  EXPECT_EQ(refused ? "signed in as " + user_id_of(refused) : refused.error(), std::string("1 change of a@orvane.test has not synced yet and signing in as another account would "
                           "discard it. Sign in as a@orvane.test again to sync it, or sign in as a@orvane.test and "
                           "sign out to discard it."));
  clock.advance(std::chrono::milliseconds(sync::kKillSwitchPauseMs));
  drain_pass();  // the row is due again: whatever token is stored now carries it
  EXPECT_EQ(listed(), (std::vector<std::string>{"a3", "a2", "a1"}));

  // As the text says: A signs in again and the edit goes out under A's token.
  ASSERT_TRUE(sign_in(a).has_value());
  ASSERT_TRUE(call("force_sync_now").has_value());
  drain_pass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  bool edit_reached_a = false;
  for (const auto& r : sent_by(a))
    if (r.method == "POST" && r.path == kMeetings && r.body.find(secret) != std::string::npos) edit_reached_a = true;
  EXPECT_TRUE(edit_reached_a);

  // Now B signs in straight after A: the device is B's alone.
  const int pulls_before = pulls_done;
  ASSERT_TRUE(sign_in(b).has_value());
  wait_for_pulls(pulls_before + 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(ok("search_meetings", json::parse_value(R"({"query":"private"})").value()), json::Value::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts"), 1);
  EXPECT_EQ(user_id_of(call("get_session")), b.uid);

  for (const auto& r : sent_by(b)) {
    for (const std::string& id : a.meetings) {
      EXPECT_EQ(r.body.find(id), std::string::npos) << r.method << " " << r.path << " carried " << id;
    }
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.method << " " << r.path;
    EXPECT_FALSE(r.method == "POST" && r.path == kMeetings) << "B's token carried a change: " << r.body;
  }
}

// A provider key kept locally by an earlier version waits, with nobody signed in, for the
// next sign-in; A signs in, signs out, B signs in, the program starts again.
TEST_F(AccountSwitch, LocalProviderKeysGoToTheFirstAccountOnlyAndSignOutRemovesTheRest) {
  const std::filesystem::path keys = auth.dir / "roaming" / keychain::kKeysFileName;
  const std::filesystem::path choice = dir / keychain::kProviderFileName;
  struct Case {
    const char* name;
    int status;  // of A's backend to the key
  } cases[] = {{"A's backend takes the key", 200}, {"A's backend is down", 503}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.tokens.clear();
    b.tokens.clear();
    stored_keys.clear();
    std::ofstream(keys) << R"({"openai":"sk-of-A-secret"})";
    std::ofstream(choice) << "openai";
    // The last request of A's key move: the key is out of the file by then, or the move
    // has given up.
    struct Arrival {
      std::promise<void> promise;
      std::once_flag once;
      void mark() { std::call_once(once, [this] { promise.set_value(); }); }
    };
    auto arrived = std::make_shared<Arrival>();
    auth.server.on("PUT", "/backend/v1/me/llm/keys/openai", [&, arrived](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (c.status == 200) {
        stored_keys[owner_uid(r.bearer_token())].insert("openai");
      } else if (owner_of(r.bearer_token()) == &a) {
        arrived->mark();
      }
      return FakeReply{c.status, "{}"};
    });
    auth.server.on("PUT", "/backend/v1/me/llm", [&, arrived](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (owner_of(r.bearer_token()) == &a) arrived->mark();
      return FakeReply{200, R"({"provider":"openai"})"};
    });

    // Start-up with nobody signed in: the move is postponed.
    keychain::start_key_move(app);
    ASSERT_TRUE(sign_in(a).has_value());
    EXPECT_EQ(arrived->promise.get_future().wait_for(20s), std::future_status::ready) << "no key move after A's sign-in";
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    EXPECT_FALSE(std::filesystem::exists(keys));
    EXPECT_FALSE(std::filesystem::exists(choice));
    ASSERT_TRUE(sign_in(b).has_value());

    {  // The program starts again over the same folders.
      runtime::Runtime restarted{{.task_threads = 1, .blocking_threads = 1}};
      state::App again{shell, restarted, clock, app.app_data_dir};
      again.session_file = test::session_file_in(auth.dir.path());
      again.addresses = auth.addresses;
      keychain::start_key_move(again);
      restarted.shutdown();
    }

    for (const auto& r : sent_by(b)) {
      EXPECT_FALSE(r.method == "PUT" && r.path.starts_with("/backend/v1/me/llm")) << r.path << " " << r.body;
      EXPECT_EQ(r.body.find("sk-of-A-secret"), std::string::npos) << r.path;
    }
    EXPECT_EQ(ok("get_llm_settings"), json::parse_value(R"({"provider":"orvane","keys":{}})").value());
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}

// A database from before the owner was recorded belongs to the session stored before its
// first sign-in; without one it belongs to no known account and goes as another's.
TEST_F(AccountSwitch, AnOlderDatabaseBelongsToTheSessionStoredBeforeItsFirstSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_uid;
    const Account* signer;
    bool kept;
  } cases[] = {
      {"the same user signs in again", "uid-a", &a, true},
      {"another user signs in", "uid-a", &b, false},
      {"nobody was signed in", std::nullopt, &b, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM account_owner");
    exec("DELETE FROM meetings");
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('old1', 'kept?', 1, 'done')");
    ASSERT_TRUE(auth::delete_session_file(auth.session).has_value());
    if (c.stored_uid) {
      ASSERT_TRUE(auth::save_session_file(auth.session, {fakes::id_token_for(now_s() + 3600, a.email), "rt", *c.stored_uid})
                      .has_value());
    }
    const int pulls_before = pulls_done;
    ASSERT_TRUE(sign_in(*c.signer).has_value());
    if (!c.kept) wait_for_pulls(pulls_before + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'old1'"), c.kept ? 1 : 0);
    auto lease = app.pool.load()->acquire();
    EXPECT_EQ(db::read_account_owner(**lease).value_or(std::nullopt), c.signer->uid);
  }
}

// An older version lost its session and recorded no owner: the database holds A's pulled
// meetings and A's finished pull, and names no account. B signs in: A's meetings are not
// handed to B, B's own are pulled, and an edit of A's meeting never goes out under B.
TEST_F(AccountSwitch, DataOfNoKnownAccountIsNotHandedToWhoeverSignsIn) {
  auth.server.reply("POST", kMeetings, FakeReply{200, "{}"});
  ASSERT_TRUE(sign_in(a).has_value());
  wait_for_pulls(1);
  ASSERT_EQ(listed(), (std::vector<std::string>{"a3", "a2", "a1"}));
  exec("DELETE FROM account_owner");
  ASSERT_TRUE(auth::delete_session_file(auth.session).has_value());

  const int pulls_before = pulls_done;
  EXPECT_EQ(user_id_of(sign_in(b)), b.uid);
  wait_for_pulls(pulls_before + 1);
  EXPECT_EQ(listed(), (std::vector<std::string>{"b1"}));
  const std::vector<RecordedRequest> by_b = sent_by(b);
  EXPECT_TRUE(std::any_of(by_b.begin(), by_b.end(),
                          [](const RecordedRequest& r) { return r.method == "GET" && r.path == kMeetings; }))
      << "B's meetings were never asked for";

  // The page may still show A's meeting: its edit, and a pass of the drain.
  const std::string edit = "A's meeting edited while B is signed in";
  (void)call("update_meeting_title", json::parse_value(R"({"meetingId":"a1","title":")" + edit + "\"}").value());
  std::atomic<std::int64_t> last_sync_at{0};
  sync::DrainEnv drain{app.pool.load(), sync::BackendEnv{auth_env(app)}, clock, {}, last_sync_at};
  sync::DrainState drain_state;
  (void)sync::drain_pass(drain, drain_state);
  for (const RecordedRequest& r : sent_by(b)) {
    for (const std::string& id : a.meetings) {
      EXPECT_EQ(r.body.find(id), std::string::npos) << r.method << " " << r.path << " carried " << id;
    }
    EXPECT_EQ(r.body.find(edit), std::string::npos) << r.method << " " << r.path;
  }
}

TEST_F(AccountSwitch, ASwitchIsRefusedWhileAMeetingRecordsOrIsTranscribed) {
  ASSERT_TRUE(sign_in(a).has_value());
  wait_for_pulls(1);
  auto still_a = [&] {
    EXPECT_EQ(listed(), (std::vector<std::string>{"a3", "a2", "a1"}));
    EXPECT_EQ(auth::load_session_file(auth.session)->value().user_id, a.uid);
  };
  auto [mixer_stop, mixer_stop_rx] = runtime::oneshot<std::monostate>();
  **app.meeting_state.lock() =
      state::Recording{state::ActiveMeeting{.mixer_stop = std::move(mixer_stop), .meeting_id = "a1"}};
  EXPECT_EQ(sign_in(b), error(std::string(kSwitchWhileRecording)));
  still_a();
  **app.meeting_state.lock() = state::Idle{};
  {
    auto run = transcribe::try_claim_meeting_run("a2");
    EXPECT_EQ(sign_in(b), error(std::string(kSwitchWhileTranscribing)));
    still_a();
  }
  ASSERT_TRUE(sign_in(b).has_value());
  wait_for_pulls(2);
  EXPECT_EQ(listed(), (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(app.meeting_state.begin_start().has_value()) << "the sign-in let go of the start flag";
}

// Work that read its rows for one account and reaches for the token after another account's
// session is stored sends nothing; a token refresh answered for another user is not stored.
TEST_F(AccountSwitch, NothingBegunForOneAccountGoesOutOrIsStoredUnderAnother) {
  const std::string token_a = fakes::id_token_for(now_s() + 3600, a.email);
  ASSERT_TRUE(auth::save_session_file(auth.session, {token_a, "rt-a", a.uid}).has_value());
  auth::AuthEnv env = auth_env(app);
  env.account = auth::account_generation(auth.session);
  ASSERT_TRUE(
      auth::store_session(auth.session, records::AuthSession{.id_token = "token-b", .refresh_token = "rt-b", .user_id = b.uid})
          .has_value());
  auto sent = sync::send_authorized(env, "POST", "/meetings", std::string(R"({"id":"a1"})"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), net::ApiError::network(std::string(auth::kAccountChangedBeforeSend)));
  EXPECT_TRUE(auth.server.requests("POST", kMeetings).empty());
  env.account = auth::account_generation(auth.session);  // work begun for B goes out
  auth.server.reply("POST", kMeetings, FakeReply{200, "{}"});
  ASSERT_TRUE(sync::send_authorized(env, "POST", "/meetings", std::string("{}")).has_value());
  EXPECT_EQ(auth.server.requests("POST", kMeetings).at(0).header("authorization"), "Bearer token-b");

  ASSERT_TRUE(auth::save_session_file(auth.session, {token_a, "rt-a", a.uid}).has_value());
  auth.server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("token-b2", "rt-b2", b.uid));
  EXPECT_EQ(call("refresh_session"), error("auth_error: " + std::string(auth::kRefreshForAnotherAccount)));
  EXPECT_EQ(auth::load_session_file(auth.session)->value().id_token, token_a);
}

// A summary of A's meeting waits on the backend while A signs out (or B signs in over A);
// once B is signed in the answer comes: a summary, or a 401 that would have the run
// refresh the session (now B's) and send again. The run stops: nothing goes out under B's
// token, nothing is stored or announced, and the command answers that the account changed.
TEST_F(AccountSwitch, ASummaryBegunForOneAccountIsNeitherSentNorStoredUnderAnother) {
  const std::string secret = "the merger with Quillon";
  auth.server.on("POST", fakes::kRefreshPath, [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    Account& who = r.form_field("refresh_token") == "rt-" + a.uid ? a : b;
    who.tokens.push_back(fakes::id_token_for(now_s() + 7200 + static_cast<std::int64_t>(who.tokens.size()),
                                             who.email, who.uid));
    return fakes::firebase_refresh_reply(who.tokens.back(), "rt-" + who.uid, who.uid);
  });
  struct Case {
    const char* name;
    bool automatic;    // the run after a transcription, else the generate_summary command
    bool signs_out;    // A signs out before B signs in, else B signs in over A
    int first_status;  // of the stalled answer
  } cases[] = {
      {"command, sign-out, summary answered", false, true, 200},
      {"command, switch, 401 answered", false, false, 401},
      {"automatic, switch, summary answered", true, false, 200},
      {"automatic, sign-out, 401 answered", true, true, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Gate gate;
    auth.server.on("POST", test::kSummarizeRoute, [&](const RecordedRequest&) {
      if (gate.arrived++ == 0) {
        gate.open.wait();
        if (c.first_status != 200) return FakeReply{c.first_status, ""};
      }
      return FakeReply{200, test::summary_answer(R"("A's title")", R"([{"text":"Call Quillon"}])")};
    });
    const std::size_t summaries_asked = auth.server.requests("POST", test::kSummarizeRoute).size();
    const std::size_t events_before = shell.events().size();

    const int pulls_before = pulls_done;
    ASSERT_TRUE(sign_in(a).has_value());
    wait_for_pulls(pulls_before + 1);
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id, "
         "client_updated_at) VALUES ('a1', '" + secret + "', 0, 1000, 'you', 1, 'd', 0)");

    auto page = std::make_shared<test::SummaryPage>();
    std::future<void> ended;
    if (c.automatic) {
      ended = std::async(std::launch::async, [&] { (void)summary::auto_summarize_meeting(app, "a1"); });
    } else {
      auto answered = std::make_shared<std::promise<void>>();
      ended = answered->get_future();
      generate_summary(app, "a1", std::nullopt, std::nullopt, page, [answered](ipc::Reply r) {
        EXPECT_EQ(r, error(std::string(kSummaryAccountChanged)));
        answered->set_value();
      });
    }
    for (int i = 0; i < 20'000 && gate.arrived.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate.arrived.load(), 1) << "the summary request never reached the backend";

    const int pulls_at_switch = pulls_done;
    if (c.signs_out) ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    ASSERT_TRUE(sign_in(b).has_value());
    wait_for_pulls(pulls_at_switch + 1);
    gate.release();
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the summary run did not end";

    EXPECT_EQ(auth.server.requests("POST", test::kSummarizeRoute).size(), summaries_asked + 1);
    for (const auto& r : sent_by(b)) {
      EXPECT_NE(r.path, test::kSummarizeRoute) << "B's token carried A's transcript";
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.method << " " << r.path;
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
    // What the run told: its page, or every window. It ended with the request.
    std::vector<std::string> told = page->trail();
    const auto events = shell.events();
    for (std::size_t i = events_before; i < events.size(); ++i) {
      if (events[i].event != summary::kSummaryEvent) continue;
      test::SummaryPage all;
      all.send(events[i].payload);
      told.push_back(all.trail().at(0));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"SummaryProgress:reading_transcript", "SummaryProgress:preparing",
                                              "SummaryProgress:sending"}));
    EXPECT_FALSE(summary::is_summary_in_flight("a1"));
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}


// The events of a stopped meeting, kept for the test to read.
class MeetingPage : public ipc::Channel {
 public:
  void send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(json_text));
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Between a recording's stop and its transcription's end the meeting is held: neither a
// sign-out nor another account's sign-in may wipe the files from under the job, also
// before the job has begun. Once the hand-over is let go both are let through again.
TEST_F(AccountSwitch, NeitherASignOutNorASwitchComesBetweenAStopAndItsTranscription) {
  for (const bool signs_out : {true, false}) {
    SCOPED_TRACE(signs_out ? "sign-out" : "switch");
    const int pulls_before = pulls_done;
    ASSERT_TRUE(sign_in(a).has_value());
    wait_for_pulls(pulls_before + 1);
    auto [mixer_stop, mixer_stop_rx] = runtime::oneshot<std::monostate>();
    **app.meeting_state.lock() = state::Recording{state::ActiveMeeting{
        .mixer_stop = std::move(mixer_stop), .meeting_id = "a1", .on_capture = std::make_shared<MeetingPage>()}};
    RecorderDeps deps;
    std::optional<ipc::Reply> during;
    deps.start_transcription = [&](state::App&, StoppedRecording s) -> std::expected<void, std::string> {
      EXPECT_EQ(s.account, auth::account_generation(app.session_file));
      during = signs_out ? call("sign_out") : sign_in(b);
      return {};
    };
    ASSERT_TRUE(stop_recording(app, deps, std::nullopt).has_value());
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(*during, error(std::string(signs_out ? kSignOutWhileTranscribing : kSwitchWhileTranscribing)));
    EXPECT_EQ(auth::load_session_file(auth.session)->value().user_id, a.uid);
    EXPECT_EQ(listed(), (std::vector<std::string>{"a3", "a2", "a1"}));
    EXPECT_FALSE(transcribe::any_meeting_run_held());
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}

// A's recording has stopped; its transcription waits for the model download, before it
// holds the meeting, so A can sign out and B sign in. When it goes on, nothing of A's audio
// goes out (under B's token or any other) and B's data gets nothing of A's meeting: no job,
// no transcript, no cached chunk, no archive, no word to the page. The wipe removes the
// tracks; in the second case they lie outside the recordings folder and outlive it, as
// for a job that read them while the wipe ran.
TEST_F(AccountSwitch, ATranscriptionStoppedForOneAccountIsNeitherSentNorStoredUnderAnother) {
  auth.server.reply("POST", "/backend/v1/transcribe",
                    FakeReply{200, R"({"segments":[{"start":0.0,"end":3.0,"text":"the merger with Quillon"}],)"
                                   R"("duration":3.0})"});
  std::vector<float> tone(16000 * 12);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  struct Case {
    const char* name;
    bool tracks_wiped;
  } cases[] = {{"the wipe removes the tracks", true}, {"the tracks outlive the wipe", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Gate download;
    auth.server.on("GET", "/models/ggml-small.en-q5_1.bin", [&](const RecordedRequest&) {
      if (download.arrived++ == 0) download.open.wait();
      return FakeReply{404, ""};
    });
    const int pulls_before = pulls_done;
    ASSERT_TRUE(sign_in(a).has_value());
    wait_for_pulls(pulls_before + 1);

    const std::filesystem::path folder = dir.path() / (c.tracks_wiped ? "recordings" : "elsewhere");
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(transcribe::write_wav_16k(folder / "a1_mic.wav", tone));
    ASSERT_TRUE(transcribe::write_wav_16k(folder / "a1_sys.wav", tone));
    auto page = std::make_shared<MeetingPage>();
    // As the stop hands it over: the account noted while the recording held the state.
    transcribe::StoppedMeeting stopped{"a1", folder / "a1_mic.wav", folder / "a1_sys.wav", "dev-a", page,
                                       auth::account_generation(app.session_file)};
    auto started = std::async(std::launch::async,
                              [&] { return transcribe::start_job_after_stop(app, std::move(stopped)); });
    for (int i = 0; i < 20'000 && download.arrived.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(download.arrived.load(), 1) << "the model download never began";

    const int pulls_at_switch = pulls_done;
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    ASSERT_TRUE(sign_in(b).has_value());
    wait_for_pulls(pulls_at_switch + 1);
    download.release();
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(started.get().has_value());
    // The job holds the page until it ends.
    for (int i = 0; i < 20'000 && page.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(page.use_count(), 1) << "the transcription did not end";

    EXPECT_TRUE(auth.server.requests("POST", "/backend/v1/transcribe").empty()) << "A's audio went out";
    EXPECT_EQ(listed(), (std::vector<std::string>{"b1"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_jobs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_chunk_results"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
    for (const char* track : {"mic", "sys"}) {
      EXPECT_FALSE(std::filesystem::exists(transcribe::archive_path(dir.path() / "recordings", "a1", track)));
    }
    EXPECT_EQ(page->sent(), std::vector<std::string>{});
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}

}  // namespace
}  // namespace orvane::commands
