/*
 * Runs automatic summaries against a fake backend, together with the commands that share their
 * in-flight guard. An automatic run tells its outcome through shell events and, for lasting
 * failures, a mark on the meeting row, while a run asked for by a page reports on that page's
 * channel. The pending scan later picks up meetings that have neither a summary nor a mark. Where
 * runs must overlap, a gate in the fake backend holds the request, so the order does not depend on
 * timing.
 */
#include "summary/auto.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/summary.h"
#include "lib/dispatcher.h"
#include "summary_fixture.h"

namespace orvane::summary {
namespace {

using fakes::FakeReply;
using test::kNow;
using test::kSummarizeRoute;
using test::summary_answer;
using namespace std::chrono_literals;

// Registers the real summary commands, so call() goes through the dispatcher and its argument
// checks as a page's call does.
struct AutoSummary : test::SummaryFixture {
  GeneratorOptions options{.detector = [](std::string_view) { return std::optional<Detection>(); }};

  void SetUp() override {
    test::SummaryFixture::SetUp();
    commands::register_summary_commands(app.commands);
  }
  // The endpoint holds every request until the gate opens.
  void stall_on(test::Gate& gate) {
    // The handler keeps a reference to the gate, so the gate has to outlive the request. Counting
    // the arrival before blocking lets a test wait until a run is truly in the middle of its
    // request.
    auth.server.on("POST", kSummarizeRoute, [&gate](const fakes::RecordedRequest&) {
      ++gate.arrived;
      gate.open.wait();
      return FakeReply{200, summary_answer("null", "[]")};
    });
  }
  // A query that gives no result reads the same as a NULL column: no mark.
  std::optional<std::int64_t> failed_at(const std::string& id) {
    auto lease = pool()->acquire();
    auto r = db::query_one(**lease, "SELECT summary_failed_at FROM meetings WHERE id = ?",
                           [](db::Statement& s) { return s.opt_int64(0); }, id);
    return r ? *r : std::nullopt;
  }
  // Reduces the shell's events to their types, in order, with the message added to errors, as in
  // "SummaryError:text". Events of other names are skipped.
  std::vector<std::string> summary_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.event != "summary-event") continue;
      json::Value v = json::parse_value(e.payload).value();
      std::string t = v.at("type").get<std::string>();
      if (t == "SummaryError") t += ":" + v.at("data").at("message").get<std::string>();
      out.push_back(t);
    }
    return out;
  }
  ipc::Reply call(const std::string& command, const std::string& args_json, ipc::ChannelPtr page = nullptr) {
    auto args = json::parse_value(args_json);
    // Shared with the callback because the answer may come after the wait below has given up, when
    // a promise on the stack would be gone.
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    // Id 1 alone leads to the page, which is why the tests pass "__CHANNEL__:1".
    auto resolve = [page](std::int64_t id) -> ipc::ChannelPtr { return id == 1 ? page : nullptr; };
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{command, *args, "main", resolve},
                                    [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    // The time limit turns a command that does not answer into a failed test instead of a hang.
    if (answer.wait_for(30s) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }
};

TEST(SummaryGuard, OneRunPerMeeting) {
  EXPECT_FALSE(is_summary_in_flight("g1"));
  {
    // The meeting stays in the in-flight set for as long as this object lives, so the closing
    // brace is what ends the run.
    auto first = try_begin_summary("g1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_summary_in_flight("g1"));
    EXPECT_FALSE(try_begin_summary("g1"));
    EXPECT_TRUE(is_summary_in_flight("g1"));  // the refused attempt left the entry alone
    EXPECT_TRUE(try_begin_summary("g2"));     // another meeting runs at the same time
  }
  EXPECT_FALSE(is_summary_in_flight("g1"));
  EXPECT_TRUE(try_begin_summary("g1"));
}

TEST_F(AutoSummary, SummarisesAndTellsEveryWindow) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  answer({200, summary_answer(R"("Weekly sync")", R"([{"text":"a"}])")});
  auto_summarize_meeting(app, "m1", options);
  EXPECT_EQ(summary_events().back(), "SummaryReady");
  EXPECT_EQ(text("SELECT title FROM meetings"), "Weekly sync");
  EXPECT_EQ(failed_at("m1"), std::nullopt);

  // A meeting that has its summary is skipped without a request.
  auto_summarize_meeting(app, "m1", options);
  // Still the one request of the first run.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AutoSummary, OnlyLastingFailuresMarkTheMeeting) {
  // The mark is for failures that trying again would not mend: a meeting without visible
  // transcript, or a request the backend refuses with 400. Capacity, rate limits, server errors, a
  // missing session and a dead network leave the meeting unmarked, so a later scan can take it up.
  struct Case {
    const char* what;
    bool signed_in;
    std::optional<FakeReply> reply;
    bool filtered_only;
    bool marked;
  } cases[] = {
      {"backend at capacity", true, FakeReply{503, ""}, false, false},
      {"rate limited", true, FakeReply{429, ""}, false, false},
      {"server error", true, FakeReply{500, "boom"}, false, false},
      {"signed out", false, std::nullopt, false, false},
      {"network down", true, std::nullopt, false, false},
      {"no transcript", true, std::nullopt, true, true},
      {"refused request", true, FakeReply{400, "bad"}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new meeting for each case, so that an earlier mark or summary cannot decide the outcome.
    const std::string id = "m" + std::to_string(++n);
    add_meeting(id);
    add_chunk(id, "words", 0, "you", c.filtered_only);
    // Set in both directions because the session carries over from the case before.
    if (c.signed_in) sign_in();
    else sign_out();
    if (c.reply) answer(*c.reply);
    std::string saved_backend = app.addresses.backend;
    // Just the "network down" case gets here, and its request goes to a local port where no server
    // is expected. The real address is put back after the run, since the cases that follow need
    // the fake backend again.
    if (!c.reply && c.signed_in && !c.filtered_only) app.addresses.backend = "http://127.0.0.1:1";
    auto_summarize_meeting(app, id, options);
    app.addresses.backend = saved_backend;
    EXPECT_EQ(failed_at(id).has_value(), c.marked);
    EXPECT_TRUE(summary_events().back().starts_with("SummaryError")) << summary_events().back();
    EXPECT_FALSE(is_summary_in_flight(id));
  }
}

TEST_F(AutoSummary, TheLastAutomaticFailureIsAnsweredUntilAnotherRunBegins) {
  // The command answers with JSON text, a string for a remembered failure or null for none, so it
  // is parsed before it is compared.
  const auto failure = [&](const char* id) {
    ipc::Reply r = call("summary_failure", std::string(R"({"meetingId":")") + id + R"("})");
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? json::parse_value(*r).value() : json::Value();
  };
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  sign_in();
  answer({400, "bad"});
  auto_summarize_meeting(app, "m1", options);
  const std::string announced = summary_events().back();
  ASSERT_TRUE(announced.starts_with("SummaryError:")) << announced;
  // The answer has to be the very message the windows were told, here without the prefix that
  // summary_events() adds.
  EXPECT_EQ(failure("m1"), json::Value(announced.substr(std::string_view("SummaryError:").size())));
  EXPECT_TRUE(failure("other").is_null());

  // A new run forgets it, whether the run is automatic or asked for.
  answer({200, summary_answer("null", "[]")});
  auto page = std::make_shared<test::SummaryPage>();
  EXPECT_EQ(call("generate_summary", R"({"meetingId":"m1","onCapture":"__CHANNEL__:1"})", page), "null");
  EXPECT_EQ(page->trail().back(), "SummaryReady");
  EXPECT_TRUE(failure("m1").is_null());
}

TEST_F(AutoSummary, TheScanPicksRecentUnsummarisedMeetingsOldestFirst) {
  // Moves the clock on by a whole window, so "edge" falls exactly on the fake clock's first
  // reading and "too-old" 1 ms before it.
  auth.clock.advance(std::chrono::milliseconds(kPendingScanWindowMs));
  const std::int64_t now = auth.clock.now_unix_ms();
  add_meeting("edge", now - kPendingScanWindowMs);
  add_meeting("too-old", now - kPendingScanWindowMs - 1);
  add_meeting("newer", now - 10);
  add_meeting("marked", now - 5);
  add_meeting("summarised", now - 4);
  add_meeting("processing", now - 3);
  add_meeting("filtered", now - 2);
  add_meeting("empty", now - 1);
  for (const char* id : {"edge", "too-old", "newer", "marked", "summarised", "processing"}) add_chunk(id, "w", 0);
  add_chunk("filtered", "w", 0, "you", true);
  // A failure mark, a stored summary and a transcription job still in progress each keep a meeting
  // out of the scan.
  exec("UPDATE meetings SET summary_failed_at = 1 WHERE id = 'marked'");
  exec("INSERT INTO summaries (meeting_id, summary_text, model_used, device_id, client_updated_at) "
       "VALUES ('summarised', 's', 'm', 'd', 0)");
  exec("INSERT INTO transcription_jobs (id, meeting_id, mic_wav_path, sys_wav_path, language, device_id, status, "
       "created_at, updated_at) VALUES ('j', 'processing', 'a', 'b', 'auto', 'd', 'processing', 0, 0)");

  auto ids = pending_summary_meetings(*pool(), now);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  // Sorted by the times given above: the window's edge itself counts, then now - 10, then now - 2.
  // "filtered" is picked because it has a chunk, even a filtered one, while "empty" has none.
  EXPECT_EQ(*ids, (std::vector<std::string>{"edge", "newer", "filtered"}));

  // Each run ends before the next starts: the backend never sees two at once.
  std::atomic<int> running{0}, most{0};
  // `most` keeps the highest number of requests seen at once. The short sleep widens the window in
  // which a second one would show.
  auth.server.on("POST", kSummarizeRoute, [&](const fakes::RecordedRequest&) {
    const int now_running = ++running;
    most = std::max(most.load(), now_running);
    std::this_thread::sleep_for(5ms);
    --running;
    return FakeReply{503, ""};
  });
  pending_summary_scan(app, options);
  EXPECT_EQ(requests().size(), 2u);  // "filtered" has no visible transcript: no request
  EXPECT_EQ(most.load(), 1);
  // The mark keeps this meeting out of the next scan, which would find no visible transcript
  // again.
  EXPECT_TRUE(failed_at("filtered").has_value());
  EXPECT_FALSE(failed_at("edge").has_value());  // 503 mends by itself: tried again next start
}

TEST_F(AutoSummary, CommandAndAutomaticRunOverlapOnAStalledBackend) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  test::Gate gate;
  stall_on(gate);
  // Needs a thread of its own because the call returns when its run is over, and the backend is
  // holding that run.
  std::thread automatic([&] { auto_summarize_meeting(app, "m1", options); });
  while (gate.arrived.load() == 0) std::this_thread::yield();
  EXPECT_EQ(call("summary_in_flight", R"({"meetingId":"m1"})"), "true");

  auto page = std::make_shared<test::SummaryPage>();
  const std::string args = R"({"meetingId":"m1","onCapture":"__CHANNEL__:1"})";
  // The refusal is the command's own error. It sends nothing to the page's channel and makes no
  // second request, as the checks after the join show.
  EXPECT_EQ(call("generate_summary", args, page), ipc::Reply(std::unexpected(std::string("summary_in_progress"))));

  gate.release();
  // Joined before the checks below, so the run's event has been sent and its entry in the
  // in-flight set is gone.
  automatic.join();
  EXPECT_TRUE(page->messages().empty());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(summary_events().back(), "SummaryReady");
  EXPECT_EQ(call("summary_in_flight", R"({"meetingId":"m1"})"), "false");

  // Afterwards the command runs; the in-flight set is empty by the time it answers.
  answer({200, summary_answer("null", "[]")});
  EXPECT_EQ(call("generate_summary", args, page), "null");
  EXPECT_EQ(page->trail().back(), "SummaryReady");
  EXPECT_FALSE(is_summary_in_flight("m1"));
}

TEST_F(AutoSummary, TheCommandAnswersNullForAReportedFailure) {
  auto page = std::make_shared<test::SummaryPage>();
  // A run that fails still counts as an answered command: the reply is null and the reason goes to
  // the page's channel. A missing argument is different, as it is refused before a run starts and
  // comes back as the error.
  EXPECT_EQ(call("generate_summary", R"({"meetingId":"none","templateId":null,"onCapture":"__CHANNEL__:1"})", page),
            "null");
  EXPECT_EQ(page->trail().back(), "SummaryError:" + std::string(kNoTranscript));
  EXPECT_EQ(call("generate_summary", R"({"meetingId":"none"})", page).error(),
            "invalid args `onCapture` for command `generate_summary`: command generate_summary missing required key onCapture");
}

TEST_F(AutoSummary, ShutdownCancelsAStalledRun) {
  add_meeting("m1");
  add_chunk("m1", "words", 0);
  test::Gate gate;
  stall_on(gate);
  spawn_auto_summary(app, "m1");
  while (gate.arrived.load() == 0) std::this_thread::yield();
  rt.shutdown();  // returns once the run has given up its request
  EXPECT_FALSE(is_summary_in_flight("m1"));
  EXPECT_FALSE(failed_at("m1").has_value());  // cut short, not failed: the next start tries again
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 0);
  // The fake backend's handler may still be waiting at the gate, though the run has gone, so it is
  // let go before the gate is destroyed.
  gate.release();
}

}  // namespace
}  // namespace orvane::summary
