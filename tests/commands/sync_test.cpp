/*
 * Exercises the sync commands through the dispatcher, with a fake backend server and a local
 * database. The tests put changes into sync_queue, run sync::drain_pass themselves where something
 * has to be sent, and read the outcome back through get_pending_count, get_sync_status and plain
 * SQL. The drain and the commands meet in the shared pool and clock; a test that drains makes its
 * own DrainEnv and DrainState. The fixture's clock stands still unless a test advances it, so
 * back-offs and retry times can be checked exactly.
 */
#include "commands/sync.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/auth.h"
#include "lib/dispatcher.h"
#include "lib/fake_shell.h"
#include "sync/drain.h"
#include "sync/pull.h"
#include "sync/sync_fixture.h"

namespace orvane::commands {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

// SyncFixture is a base class, so its pool, clock, server and session path exist before the
// members below, which are built from some of them, and outlive them.
class SyncCommands : public test::SyncFixture, public ::testing::Test {
 protected:
  SyncCommands() {
    app.session_file = session;
    app.addresses = addresses;
    app.pool.store(pool);
    register_sync_commands(app.commands);
    sign_in();
  }
  // This body runs before the members are destroyed, and app, declared last, goes before runtime.
  // Shutting the runtime down here does it while app still exists for the tasks that use it.
  ~SyncCommands() override { runtime.shutdown(); }

  // Runs a command and blocks until its reply arrives, which may happen on another thread. args
  // has to be valid JSON, since the parsed value is dereferenced directly. The callback shares
  // ownership of the promise, so a reply that comes after the wait has given up still finds it
  // alive.
  ipc::Reply call(const std::string& name, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(lib::invoke_handler(app, ipc::Call{name, *json::parse_value(args), "main", {}},
                                    [promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    if (answer.wait_for(20s) != std::future_status::ready) return std::unexpected("no answer");
    return answer.get();
  }

  fakes::FakeShell shell;
  runtime::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  state::App app{shell, runtime, clock, [this]() -> std::expected<std::filesystem::path, std::string> {
                 return dir.path();
               }};
};

TEST_F(SyncCommands, CountAndStatusReportTheQueue) {
  EXPECT_EQ(call("get_pending_count"), "0");
  // With an empty queue every member is still present: the counts and times are 0 and the errors
  // are null, not left out.
  EXPECT_EQ(call("get_sync_status"), R"({"pending":0,"lastError":null,"lastSyncAt":0,"waitingRecordings":0,"refusedChanges":0,"refusedError":null,"pulling":false,"pullError":null,"pullRetryAt":0})");
  enqueue("update", "meetings", "m1", "{}");
  const auto second = enqueue("update", "meetings", "m2", "{}");
  const auto third = enqueue("update", "meetings", "m3", "{}");
  // Two rows carry an error and the first carries none. The status must report "second", the error
  // of the older of the two, not the latest one.
  exec("UPDATE sync_queue SET last_error = 'second' WHERE id = " + std::to_string(second));
  exec("UPDATE sync_queue SET last_error = 'third' WHERE id = " + std::to_string(third));
  app.sync_state.last_sync_at = 1234;
  EXPECT_EQ(call("get_pending_count"), "3");
  EXPECT_EQ(call("get_sync_status"), R"({"pending":3,"lastError":"second","lastSyncAt":1234,"waitingRecordings":0,"refusedChanges":0,"refusedError":null,"pulling":false,"pullError":null,"pullRetryAt":0})");
}

// A new folder and a summary edit go out once; what the backend answers decides whether
// they still wait (pending), were refused for good (never to sync: counted apart, with the
// oldest refusal's text) or are gone.
TEST_F(SyncCommands, AChangeRefusedForGoodIsCountedWithItsRefusalNotAsPendingNorSynced) {
  // The expected counts are those after the drain. In the last row the folder's 500 leaves it
  // pending and the summary's 413 is a refusal, so the two are counted 1 and 1 and refusedError is
  // the summary's text. With both refused the folder's text is reported, as its change was queued
  // first.
  struct Case {
    const char* name;
    FakeReply folder, summary;
    std::uint64_t pending, refused;
    std::optional<std::string> refused_error;
  } cases[] = {
      {"both accepted", {200, "{}"}, {200, "{}"}, 0, 0, std::nullopt},
      {"both refused for good", {400, R"({"error":"name_invalid"})"}, {413, "too large"}, 0, 2,
       R"(http_400: {"error":"name_invalid"})"},
      {"the summary refused, the folder accepted", {200, "{}"}, {413, "too large"}, 0, 1, "http_413: too large"},
      {"the folder waits after a 500, the summary refused", {500, "down"}, {413, "too large"}, 1, 1,
       "http_413: too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The database lasts for the whole test, so rows left by the previous case would otherwise be
    // added to this one's counts.
    exec("DELETE FROM sync_queue");
    server.reply("POST", "/backend/v1/folders", c.folder);
    server.reply("POST", "/backend/v1/meetings/m1/summary", c.summary);
    enqueue("insert", "folders", "f1", R"({"client_updated_at":1,"id":"f1","name":"Clients","position":0})");
    enqueue("update", "summaries", "m1", db::summary_payload("p1", "m1", "my words", "user", "dev-1", 1));
    std::atomic<std::int64_t> last_sync_at{0};
    sync::DrainEnv env{pool, backend, clock, {}, last_sync_at};
    sync::DrainState state;
    // Both passes use the same state and the clock does not move between them, so a change put off
    // by the first pass is not made due by time.
    for (int pass = 0; pass < 2; ++pass) (void)sync::drain_pass(env, state);

    EXPECT_EQ(call("get_pending_count"), std::to_string(c.pending));
    auto status = json::parse_value(call("get_sync_status").value_or("{}"));
    ASSERT_TRUE(status && status->is_object());
    // 99 is a default that no case expects, so a member missing from the status fails the
    // comparison instead of passing as 0.
    EXPECT_EQ(status->value("pending", std::uint64_t{99}), c.pending) << status->dump();
    EXPECT_EQ(status->value("refusedChanges", std::uint64_t{99}), c.refused) << status->dump();
    // Tells a missing member from a null one, and guards the at() below.
    ASSERT_TRUE(status->contains("refusedError")) << status->dump();
    EXPECT_EQ(status->at("refusedError"), c.refused_error ? json::Value(*c.refused_error) : json::Value(nullptr));
  }
}

// What the sidebar calls not accepted is never sent again, however long the program runs
// and whether or not the user asks to sync; an answer that asks for the same request again
// later (a conflict 409, a time-out 408, a misdirected 421, a too-early 425) is no refusal:
// the change is pending and tried again until the backend takes it.
TEST_F(SyncCommands, AChangeCalledNotAcceptedIsNeverSentAgainAndAFailureInPassingIsPendingUntilTaken) {
  // The answers after a refusal are a bait: if the change were sent again it would be taken,
  // giving two sends and no refusal left. For the passing failures sends counts every try, so 409,
  // 409, 200 makes 3.
  struct Case {
    const char* name;
    std::vector<FakeReply> answers;  // to the folder's POST in turn, the last one repeated
    std::uint64_t pending, refused;  // after the first answer, and to the end
    std::size_t sends;               // in all
  } cases[] = {
      {"refused (400), then the backend would take it", {{400, R"({"error":"name_invalid"})"}, {200, "{}"}}, 0, 1, 1},
      {"refused (422), then the backend would take it", {{422, "unprocessable"}, {200, "{}"}}, 0, 1, 1},
      {"a conflict (409), then taken", {{409, "conflict"}, {200, "{}"}}, 1, 0, 2},
      {"two conflicts, then taken", {{409, "conflict"}, {409, "conflict"}, {200, "{}"}}, 1, 0, 3},
      {"a request time-out (408), then taken", {{408, "Request Timeout"}, {200, "{}"}}, 1, 0, 2},
      {"a misdirected request (421), then taken", {{421, "Misdirected Request"}, {200, "{}"}}, 1, 0, 2},
      {"too early (425) twice, then taken", {{425, "Too Early"}, {425, "Too Early"}, {200, "{}"}}, 1, 0, 3},
      {"refused (410), then the backend would take it", {{410, "gone"}, {200, "{}"}}, 0, 1, 1},
  };
  const std::string path = "/backend/v1/folders";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sync_queue");
    server.script("POST", path, c.answers);
    // Requests of earlier cases stay on the server, so sends is compared with the difference from
    // here.
    const std::size_t before = server.requests("POST", path).size();
    enqueue("insert", "folders", "f1", R"({"client_updated_at":1,"id":"f1","name":"Clients","position":0})");
    std::atomic<std::int64_t> last_sync_at{0};
    sync::DrainEnv env{pool, backend, clock, {}, last_sync_at};
    // One state serves the first pass and the whole hour after it, as in a program that keeps
    // running.
    sync::DrainState state;
    (void)sync::drain_pass(env, state);
    auto status = json::parse_value(call("get_sync_status").value_or("{}")).value_or(json::Value());
    EXPECT_EQ(status.value("pending", std::uint64_t{99}), c.pending) << status.dump();
    EXPECT_EQ(status.value("refusedChanges", std::uint64_t{99}), c.refused) << status.dump();

    // An hour of the drain, with the user asking to sync now and then.
    for (int round = 0; round < 12; ++round) {
      // Twelve rounds of 300 s make the hour; the user's request falls in rounds 0, 3, 6 and 9.
      clock.advance(300s);
      if (round % 3 == 0) ASSERT_EQ(call("force_sync_now"), "null");
      // As an older version kept a refusal: due again after a back-off.
      if (round == 7) exec("UPDATE sync_queue SET next_attempt_at = 0");
      // Passes repeat for as long as one returns 0ms, so a round ends only when the drain asks for
      // a wait. From round 7 a refused row is due by its time as well, and it must still not be
      // sent.
      while (sync::drain_pass(env, state) == 0ms) {
      }
    }
    EXPECT_EQ(server.requests("POST", path).size() - before, c.sends);
    status = json::parse_value(call("get_sync_status").value_or("{}")).value_or(json::Value());
    EXPECT_EQ(status.value("pending", std::uint64_t{99}), 0u) << status.dump();
    EXPECT_EQ(status.value("refusedChanges", std::uint64_t{99}), c.refused) << status.dump();
    // A change that was taken leaves the queue, while a refused one keeps its row, so the rows
    // left equal the refusals.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), static_cast<std::int64_t>(c.refused));
  }
}

// The rows start with 3, 1 and 1 attempts, and the sum of 5 at the end shows that none was reset.
// The first call runs on an empty queue and must succeed as well.
TEST_F(SyncCommands, ForceSyncMakesEveryRowDueAndKeepsItsAttempts) {
  EXPECT_EQ(call("force_sync_now"), "null");
  enqueue("update", "meetings", "m1", "{}", 9'000'000, 3);
  enqueue("update", "meetings", "m2", "{}", 5, 1);
  // Refused for good: it stays where it is.
  const auto refused = enqueue("update", "meetings", "m3", "{}", db::kNeverDue, 1);
  // Together with kNeverDue, the cleared record_key and the http_400 error give the row the form
  // of a refused change.
  exec("UPDATE sync_queue SET record_key = NULL, last_error = 'http_400: ' WHERE id = " + std::to_string(refused));
  EXPECT_EQ(call("force_sync_now"), "null");
  // Both the row due at 9'000'000 and the one due at 5 are moved to 0; the refused one keeps
  // kNeverDue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE next_attempt_at = 0"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE next_attempt_at = " + std::to_string(db::kNeverDue)), 1);
  EXPECT_EQ(count("SELECT SUM(attempts) FROM sync_queue"), 5);
}

// A first pull that failed: the status says the library is still coming and why it
// could not be fetched, never that all is synced, and asking to sync tries it at once.
TEST_F(SyncCommands, StatusTellsAPullThatWaitsAndForceSyncTriesItNow) {
  server.reply("GET", "/backend/v1/folders", FakeReply{200, R"({"folders":[]})"});
  server.reply("GET", "/backend/v1/templates", FakeReply{200, R"({"templates":[]})"});
  // The first request for meetings fails and the second succeeds, so the pull has to wait once
  // between them.
  server.script("GET", "/backend/v1/meetings",
                {FakeReply{500, "down"},
                 FakeReply{200, R"({"meetings":[{"id":"m1","started_at":1,"device_id":"d","client_updated_at":1}]})"}});
  auto status = [this] { return json::parse_value(call("get_sync_status").value_or("{}")).value_or(json::Value()); };
  // The pull blocks while it waits to retry, so it needs a thread of its own for the test to look
  // at the status meanwhile.
  std::jthread pull([this] { (void)sync::fresh_device_pull(app, pool); });
  // The deadline uses the real clock, since the fixture's clock stands still and would never reach
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!status()["pullError"].is_string() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  json::Value waiting = status();
  EXPECT_EQ(waiting["pulling"], json::Value(true)) << waiting.dump();
  EXPECT_EQ(waiting["pullError"], json::Value("get_meetings_page: http_500: down")) << waiting.dump();
  // The retry is due 2000 ms after the failure, and the comparison is exact because the clock has
  // not moved since.
  EXPECT_EQ(waiting["pullRetryAt"], json::Value(clock.now_unix_ms() + 2000));

  // No time passes on the clock: only the request to sync ends the wait.
  EXPECT_EQ(call("force_sync_now"), "null");
  // Joining first makes sure that the pull has ended before its rows and the final status are
  // read.
  pull.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  json::Value done = status();
  EXPECT_EQ(done["pulling"], json::Value(false)) << done.dump();
  EXPECT_TRUE(done["pullError"].is_null());
}

TEST_F(SyncCommands, DatabaseFailuresAnswerTheirOwnText) {
  // Without the table each command's query fails, and the reply has to carry SQLite's message
  // rather than a zero count or a silent success.
  exec("DROP TABLE sync_queue");
  for (const char* name : {"get_pending_count", "get_sync_status", "force_sync_now"}) {
    SCOPED_TRACE(name);
    auto reply = call(name);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().find("no such table: sync_queue") != std::string::npos) << reply.error();
  }
}

TEST_F(SyncCommands, HydrateMeetingFillsTheMeetingOrAnswersTheHydrationsError) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 1, 'done')");
  server.reply("GET", "/backend/v1/meetings/m1/transcript",
               FakeReply{200, R"([{"id":"x","start_ms":0,"end_ms":1,"text":"hi","device_id":"d","client_updated_at":1}])"});
  // A meeting without a summary is no failure: this 404 must not stop the hydration. The
  // transcript's not_found for "ghost" below does end it, and the error names the request that
  // failed.
  server.reply("GET", "/backend/v1/meetings/m1/summary", FakeReply{404, ""});
  server.reply("GET", "/backend/v1/meetings/m1/action-items", FakeReply{200, "[]"});
  EXPECT_EQ(call("hydrate_meeting", R"({"meetingId":"m1"})"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm1'"), 1);

  auto missing = call("hydrate_meeting", R"({"meetingId":"ghost"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "get_meeting_transcript: not_found");
  EXPECT_FALSE(call("hydrate_meeting", R"({"meetingId":7})").has_value());
}

TEST_F(SyncCommands, SignOutRaisesTheAccountGenerationBeforeItWipes) {
  const auto before = auth::account_generation(app.session_file);
  // Called directly, since the fixture registers only the sync commands. The generation belongs to
  // the session file and must rise by exactly one for one sign-out.
  ASSERT_TRUE(commands::sign_out(app).has_value());
  EXPECT_EQ(auth::account_generation(app.session_file), before + 1);
}

}  // namespace
}  // namespace orvane::commands
