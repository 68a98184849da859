// What an account's work tells, and to whom, when a sign-in comes while it runs: the same
// user signing in again lets it finish and say so; another user's sign-in leaves it
// nothing to hand that user (no waiting retry, no failure text, no share answer, no
// request for a meeting of the account before).
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/auth.h"
#include "commands/backend_library_fixture.h"
#include "commands/share.h"
#include "commands/summary.h"
#include "summary/auto.h"
#include "summary/summary_fixture.h"
#include "transcribe/job.h"
#include "transcribe/transcription_fixture.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using fakes::RecordedRequest;

constexpr const char* kEmail = "a@orvane.test";

// Holds the first request of `method` and `route` until the gate opens, then answers
// every request with `reply`. The gate lives as long as the route's handler.
std::shared_ptr<test::Gate> gate_route(fakes::FakeServer& server, const std::string& method, const std::string& route,
                                       FakeReply reply) {
  auto gate = std::make_shared<test::Gate>();
  server.on(method, route, [gate, reply = std::move(reply)](const RecordedRequest&) {
    if (gate->arrived++ == 0) gate->open.wait();
    return reply;
  });
  return gate;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !condition();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The signed-in user's work waits on the backend; the same user signs in again (as after
// an expired session at an offline start). The work finishes, is stored, and tells its
// caller as it would have without the sign-in.
struct SameUserSignsInAgain : test::TranscriptionFixture {
  void SetUp() override {
    test::TranscriptionFixture::SetUp();
    auth.server.on("POST", fakes::kSignInPath, [this](const RecordedRequest&) {
      return fakes::firebase_sign_in_reply(fakes::id_token_for(auth.now_s() + 3600, std::string(kEmail)),
                                           "rt-again", "uid-1", "3600", std::string(kEmail));
    });
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
    add_meeting("m-1");
  }
  void sign_in_again() {
    auto user = sign_in_with_password(app, kEmail, "pw");
    ASSERT_TRUE(user.has_value()) << user.error();
    ASSERT_EQ(user->user_id, "uid-1");
  }
  void add_chunk() {
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id, "
         "client_updated_at) VALUES ('m-1', 'the quarterly plan', 0, 1000, 'you', 1, 'd', 0)");
  }
  // The types of the summary events sent to every window, with their meeting.
  std::vector<std::string> summary_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.event != summary::kSummaryEvent) continue;
      auto v = json::parse_value(e.payload).value();
      out.push_back(v.at("type").get<std::string>() + ":" + v.at("data").at("meetingId").get<std::string>());
    }
    return out;
  }
};

TEST_F(SameUserSignsInAgain, TheWorkUnderWayFinishesAndSaysSo) {
  struct Case {
    const char* name;
    const char* route;
    const char* stored;    // counts what the work stored
    const char* told;      // the last thing its caller heard
  } cases[] = {
      {"the generate_summary command", test::kSummarizeRoute, "SELECT COUNT(*) FROM summaries",
       "answer null after SummaryReady"},
      {"an automatic summary", test::kSummarizeRoute, "SELECT COUNT(*) FROM summaries", "SummaryReady:m-1"},
      {"a transcription job", test::kTranscribePath, "SELECT COUNT(*) FROM transcript_chunks", "TranscriptReady"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    exec("DELETE FROM summaries");
    exec("DELETE FROM transcript_chunks");
    exec("DELETE FROM transcription_jobs");
    std::shared_ptr<test::Gate> gate;
    if (name == "a transcription job") {
      write_tracks("m-1", test::track_with_speech(13, {1}), test::track_with_speech(13, {1}));
      gate = gate_route(auth.server, "POST", c.route,
                        {200, R"({"segments":[{"start":0.0,"end":3.0,"text":"the quarterly plan"}],"duration":3.0})"});
    } else {
      add_chunk();
      gate = gate_route(auth.server, "POST", c.route, {200, test::summary_answer(R"("Plan")", "[]")});
    }
    page = std::make_shared<test::PageChannel>();
    auto summary_page = std::make_shared<test::SummaryPage>();
    std::future<std::string> told;
    if (name == "the generate_summary command") {
      auto answered = std::make_shared<std::promise<std::string>>();
      told = answered->get_future();
      generate_summary(app, "m-1", std::nullopt, std::nullopt, summary_page, [answered, summary_page](ipc::Reply r) {
        const auto trail = summary_page->trail();
        answered->set_value((r ? "answer " + *r : "error " + r.error()) + " after " +
                            (trail.empty() ? std::string("nothing") : trail.back()));
      });
    } else if (name == "an automatic summary") {
      told = std::async(std::launch::async, [&] {
        (void)summary::auto_summarize_meeting(app, "m-1");
        const auto events = summary_events();
        return events.empty() ? std::string("nothing") : events.back();
      });
    } else {
      told = std::async(std::launch::async, [&] {
        transcribe::run_transcription_job(context("m-1"));
        const auto types = page->types();
        return types.empty() ? std::string("nothing") : types.back();
      });
    }
    ASSERT_TRUE(wait_until([&] { return gate->arrived.load() > 0; })) << "the work never reached the backend";

    sign_in_again();
    gate->release();
    ASSERT_EQ(told.wait_for(test::kTranscriptionWait), std::future_status::ready) << "the work did not end";
    EXPECT_EQ(told.get(), c.told);
    EXPECT_GT(count(c.stored), 0);
    EXPECT_EQ(auth::load_session_file(auth.session)->value().refresh_token, "rt-again");
  }
}

// Two accounts at the fake backend; each e-mail sign-in hands out a new token of its
// account.
class AnotherAccount : public test::BackendLibraryTest {
 protected:
  struct Account {
    std::string uid, email;
    std::vector<std::string> tokens;
  };

  void SetUp() override {
    BackendLibraryTest::SetUp();
    register_auth_commands(app.commands);
    register_summary_commands(app.commands);
    register_share_commands(app.commands);
    auth.server.on("POST", fakes::kSignInPath, [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      auto body = json::parse_value(r.body);
      Account& who = body && body->value("email", std::string()) == a.email ? a : b;
      who.tokens.push_back(fakes::id_token_for(clock.now_unix_ms() / 1000 + 3600 + std::ssize(who.tokens),
                                               who.email, who.uid));
      return fakes::firebase_sign_in_reply(who.tokens.back(), "rt-" + who.uid, who.uid, "3600", who.email);
    });
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  }

  void sign_in(const Account& who) {
    const ipc::Reply r =
        call("sign_in_with_password", json::parse_value(R"({"email":")" + who.email + R"(","password":"pw"})").value());
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  const Account* owner_of(const std::string& token) {
    std::lock_guard lock(mutex);
    for (const Account* who : {&a, &b})
      for (const std::string& t : who->tokens)
        if (t == token) return who;
    return nullptr;
  }
  void add_meeting(const std::string& id, const std::string& words) {
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('" + id + "', 'T', " +
         std::to_string(clock.now_unix_ms()) + ", 'done')");
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id, "
         "client_updated_at) VALUES ('" + id + "', '" + words + "', 0, 1000, 'you', 1, 'd', 0)");
  }
  // The summary events sent to every window since `from`, as "type:meeting".
  std::vector<std::string> summary_events(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto events = shell.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].event != summary::kSummaryEvent) continue;
      auto v = json::parse_value(events[i].payload).value();
      out.push_back(v.at("type").get<std::string>() + ":" + v.at("data").at("meetingId").get<std::string>());
    }
    return out;
  }

  std::mutex mutex;
  Account a{"uid-a", "a@orvane.test", {}};
  Account b{"uid-b", "b@orvane.test", {}};
};

// A's automatic summary failed for a passing cause and waits for its retry when B signs
// in. B's sign-in wakes the retries; A's meeting is not tried under B, and its failure
// text is gone with A's data. B's own failed summary, tried again at B's next sign-in,
// shows that the retries ran.
TEST_F(AnotherAccount, AWaitingRetryAndTheFailureTextOfTheAccountBeforeGoWithItsData) {
  summary::install_auto_summaries(app, summary::RetryPolicy{.max_tries = 5, .first_wait = 1h, .longest_wait = 1h});
  auth.server.reply("POST", "/backend/v1/summarize", FakeReply{503, ""});
  auto asked_with = [&](const std::string& words) {
    std::size_t n = 0;
    for (const auto& r : auth.server.requests("POST", "/backend/v1/summarize"))
      if (r.body.find(words) != std::string::npos) ++n;
    return n;
  };

  sign_in(a);
  add_meeting("a1", "the hiring plan of A");
  app.hooks.pending_summary_scan(app);  // fails at capacity: a1 waits for a retry
  ASSERT_EQ(asked_with("the hiring plan of A"), 1u);
  ASSERT_EQ(call("summary_failure", {{"meetingId", "a1"}}), ipc::Reply(R"("at_capacity")"));

  const std::size_t events_at_switch = shell.events().size();
  sign_in(b);
  EXPECT_EQ(call("summary_failure", {{"meetingId", "a1"}}), ipc::Reply("null"));

  add_meeting("b1", "the budget of B");
  app.hooks.pending_summary_scan(app);
  ASSERT_EQ(asked_with("the budget of B"), 1u);
  sign_in(b);  // the same user again: the retries are due at once
  ASSERT_TRUE(wait_until([&] { return asked_with("the budget of B") == 2; })) << "B's retry never ran";
  ASSERT_TRUE(wait_until([&] { return !summary::is_summary_in_flight("b1"); }));

  for (const std::string& e : summary_events(events_at_switch)) EXPECT_FALSE(e.ends_with(":a1")) << e;
  EXPECT_EQ(asked_with("the hiring plan of A"), 1u);
  EXPECT_EQ(call("summary_failure", {{"meetingId", "a1"}}), ipc::Reply("null"));
}

// The share commands: an answer for A's meeting that arrives once B has signed in is not
// handed on, and a later command for A's meeting (not on this device any more) sends
// nothing under B's token.
TEST_F(AnotherAccount, AShareCommandKeepsToTheAccountItBeganUnder) {
  struct Case {
    const char* command;
    const char* method;
    FakeReply reply;
  } cases[] = {
      {"create_share", "POST", {200, R"({"token":"t-a","url":"https://s/t-a"})"}},
      {"get_share", "GET", {200, R"({"token":"t-a","url":"https://s/t-a"})"}},
      {"revoke_share", "DELETE", {204, ""}},
  };
  const std::string route = "/backend/v1/meetings/a1/share";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto gate = gate_route(auth.server, c.method, route, c.reply);
    sign_in(a);
    add_meeting("a1", "the words of A");
    auto answered = std::async(std::launch::async, [&] { return call(c.command, {{"meetingId", "a1"}}); });
    ASSERT_TRUE(wait_until([&] { return gate->arrived.load() > 0; })) << "the request never reached the backend";
    sign_in(b);
    gate->release();
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(answered.get(), error(std::string(kShareAccountChanged)));

    EXPECT_EQ(call(c.command, {{"meetingId", "a1"}}), error(std::string(kMeetingNotOnDevice)));
    const auto sent = auth.server.requests(c.method, route);
    ASSERT_EQ(sent.size(), 1u) << "the command for a meeting not on this device was sent";
    EXPECT_EQ(owner_of(sent[0].bearer_token()), &a);
    ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}

}  // namespace
}  // namespace orvane::commands
