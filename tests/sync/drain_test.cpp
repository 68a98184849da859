/*
 * Tests the uploader of the local change queue: rows go into a SQLite table, passes run against a
 * fake backend, and the checks look at what was sent, what became of the row and which wait the
 * pass returned. A wait of 0ms means run again at once, so `while (pass() == 0ms)` works off
 * whatever is due, and a longer wait is the sleep the loop would take. Routes the fixture sets up
 * answer with success until a test replaces the reply, which has to happen before the pass that
 * should see it. Time is moved by hand through clock.advance, so back-off times can be compared to
 * the millisecond.
 */
#include "sync/drain.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "db/folders.h"
#include "db/local_work.h"
#include "db/queries.h"
#include "sync/post_batch.h"
#include "sync/sync_fixture.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;
using test::chunk_payload;

// Builds a queue row in memory, without a database, for code that takes rows as plain values. The
// default next_attempt_at of 0 lies before the test times in use, so a row counts as due unless a
// case sets a later time.
db::SyncQueueRow qrow(std::int64_t id, std::string table, std::string op, std::string payload,
                  std::int64_t next_attempt_at = 0) {
  return db::SyncQueueRow{.id = id, .op = std::move(op), .table_name = std::move(table), .row_id = "r",
                      .payload_json = std::move(payload), .next_attempt_at = next_attempt_at};
}

// Checks the choice of rows on its own, with the time fixed at 5000. The batch is an unbroken run
// from the front of the window: the first row that does not fit ends it, even when a later one
// would fit again. In the first table case rows 1 and 2 join, row 3 belongs to meetings, and row 4
// stays behind although it is a chunk of the same meeting, because taking it would overtake row 3.
TEST(TakeChunkBatch, JoinsDueChunkRowsOfOneMeetingUpToTheLimit) {
  const std::string a = R"({"meeting_id":"A"})", b = R"({"meeting_id":"B"})", none = "{}";
  using Window = std::vector<db::SyncQueueRow>;
  // The rows of `window` stand in queue order, `max` is the limit passed on, and `ids` are the
  // rows expected in the batch. A payload without a meeting id and one that is not JSON count as
  // the same "no meeting", so they join each other but not a row of meeting A.
  struct Case {
    const char* name;
    Window window;
    std::size_t max;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"empty window", {}, 100, {}},
      {"run ends at another table",
       {qrow(1, "transcript_chunks", "insert", a), qrow(2, "transcript_chunks", "insert", a),
        qrow(3, "meetings", "update", a), qrow(4, "transcript_chunks", "insert", a)},
       100, {1, 2}},
      {"run ends at another meeting", {qrow(1, "transcript_chunks", "insert", a), qrow(2, "transcript_chunks", "insert", b),
        qrow(3, "transcript_chunks", "insert", a)}, 100, {1}},
      {"no meeting id joins no meeting id", {qrow(1, "transcript_chunks", "insert", none),
        qrow(2, "transcript_chunks", "insert", "not json"), qrow(3, "transcript_chunks", "insert", a)}, 100, {1, 2}},
      {"a row on back-off ends the run", {qrow(1, "transcript_chunks", "insert", a),
        qrow(2, "transcript_chunks", "insert", a, 5001), qrow(3, "transcript_chunks", "insert", a)}, 100, {1}},
      {"a delete ends the run", {qrow(1, "transcript_chunks", "insert", a), qrow(2, "transcript_chunks", "delete", a)},
       100, {1}},
      {"a delete goes alone", {qrow(1, "transcript_chunks", "delete", a), qrow(2, "transcript_chunks", "insert", a)},
       100, {1}},
      {"a prune goes alone", {qrow(1, "transcript_prune", "delete", a), qrow(2, "transcript_chunks", "insert", a)},
       100, {1}},
      {"the limit", {qrow(1, "transcript_chunks", "insert", a), qrow(2, "transcript_chunks", "insert", a),
        qrow(3, "transcript_chunks", "insert", a)}, 2, {1, 2}},
      {"a first row that does not qualify gives nothing", {qrow(1, "meetings", "update", a),
        qrow(2, "transcript_chunks", "insert", a)}, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window before = c.window;
    std::vector<std::int64_t> ids;
    // With 5000 as the current time, the row whose next_attempt_at is 5001 is one millisecond
    // short of due and ends the run, while the rows at 0 qualify.
    for (const auto& r : take_chunk_batch(c.window, 5000, c.max)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(c.window.size(), before.size());
  }
  EXPECT_EQ(db::payload_meeting_id(R"({"meeting_id":"x"})"), "x");
  // A meeting id counts only when it is a string inside a JSON object. A number or an array gives
  // nullopt instead of an error, so a malformed payload cannot stop the batching.
  EXPECT_EQ(db::payload_meeting_id(R"({"meeting_id":1})"), std::nullopt);
  EXPECT_EQ(db::payload_meeting_id("[]"), std::nullopt);
}

// The shared setup for the queue tests: a signed-in session, success replies on the meeting and
// transcript routes, and an environment whose events are recorded as JSON text. Member order
// matters, since C++ initialises members as declared: `denv` is handed last_sync_at and a callback
// that uses the mutex, the condition variable and the vector, so those come before it.
struct Drain : test::SyncFixture, ::testing::Test {
  Drain() {
    sign_in();
    server.reply("POST", "/backend/v1/meetings", FakeReply{200, "{}"});
    server.reply("POST", "/backend/v1/meetings/m1/transcript", FakeReply{200, "{}"});
    server.reply("POST", "/backend/v1/meetings/m2/transcript", FakeReply{200, "{}"});
  }

  // Runs one pass on the calling thread, with the `state` that lasts for the whole test. What one
  // pass remembers, such as a token refresh already spent on a row, is therefore still known to
  // the next.
  std::chrono::milliseconds pass() { return drain_pass(denv, state); }
  // Returns a copy taken under the lock, because in the loop test the callback appends from
  // another thread while the test reads.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  // Waits (up to a generous limit, never as a measure) until `n` events were emitted.
  bool wait_events(std::size_t n) {
    // The predicate is tested before the first wait as well as after each wake-up, so an event
    // emitted before this call is not missed and a spurious wake-up does not count. On timeout the
    // result is false unless enough events have arrived by then.
    std::unique_lock lock(mutex);
    return emitted_cv.wait_for(lock, 10s, [&] { return emitted.size() >= n; });
  }
  // The id is pasted into the JSON text unescaped, so it must not contain quotes or backslashes.
  std::string meeting_payload(const std::string& id = "m1") {
    return R"({"client_updated_at":1,"device_id":"d","id":")" + id + R"(","started_at":1,"status":"done"})";
  }
  // Gives the number of chunks in each transcript upload, in the order the server recorded them.
  // Prune requests end in another path segment and are left out. The parsed body is used without a
  // check, so this suits tests whose transcript requests carry JSON.
  std::vector<std::size_t> chunk_batch_sizes() {
    std::vector<std::size_t> sizes;
    for (const auto& r : server.requests()) {
      if (r.path.ends_with("/transcript")) {
        auto body = json::parse_value(r.body);
        sizes.push_back((*body)["chunks"].size());
      }
    }
    return sizes;
  }

  std::mutex mutex;
  std::condition_variable emitted_cv;
  std::vector<std::string> emitted;
  // Holds the time of the last successful send in Unix milliseconds. It starts at 0, which the
  // SyncIdle event passes on as is while nothing has been sent.
  std::atomic<std::int64_t> last_sync_at{0};
  // The callback captures `this` and takes the same mutex as events() and wait_events(), so a test
  // must not hold that mutex while it runs a pass on its own thread: the emit would then block
  // forever.
  DrainEnv denv{pool, backend, clock,
                [this](const records::CaptureEvent& e) {
                  std::lock_guard lock(mutex);
                  emitted.push_back(records::write_capture_event(e));
                  emitted_cv.notify_all();
                },
                last_sync_at};
  DrainState state;
};

// Follows one change from an idle queue to an idle queue. Moving the clock by 5ms before the send
// makes the success time differ from the start time: the last event must show 1700000000005, the
// moment of the send, where the first one showed 0. The pass that sends reports progress and
// returns 0ms, and it takes a further pass to find the queue empty and report idle.
TEST_F(Drain, AnEmptyQueueIsIdleAndReportsTheLastSuccess) {
  EXPECT_EQ(pass(), 2000ms);
  enqueue("update", "meetings", "m1", meeting_payload());
  clock.advance(5ms);
  EXPECT_EQ(pass(), 0ms);
  EXPECT_EQ(last_sync_at.load(), clock.now_unix_ms());
  EXPECT_EQ(pass(), 2000ms);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"type":"SyncIdle","data":{"lastSyncAt":0}})",
                          R"({"type":"SyncProgress","data":{"remaining":0,"lastTable":"meetings"}})",
                          R"({"type":"SyncIdle","data":{"lastSyncAt":1700000000005}})",
                      }));
  EXPECT_TRUE(queue().empty());
}

// The 150 chunks of m1 split at the limit of 100 into 100 and 50. The second batch stops there
// because the next row belongs to m2, whose five rows make the third. Row c belongs to m1 again
// but is queued after m2, so it travels alone instead of being pulled forward, which gives 100,
// 50, 5, 1.
TEST_F(Drain, ChunkRowsTravelInBatchesOfOneMeetingInQueueOrder) {
  for (int i = 0; i < 150; ++i) enqueue("insert", "transcript_chunks", "a" + std::to_string(i), chunk_payload("a" + std::to_string(i), "m1", i));
  for (int i = 0; i < 5; ++i) enqueue("insert", "transcript_chunks", "b" + std::to_string(i), chunk_payload("b" + std::to_string(i), "m2", i));
  enqueue("insert", "transcript_chunks", "c", chunk_payload("c", "m1"));
  enqueue("update", "meetings", "m1", meeting_payload());
  while (pass() == 0ms) {
  }
  EXPECT_EQ(chunk_batch_sizes(), (std::vector<std::size_t>{100, 50, 5, 1}));
  EXPECT_EQ(server.requests("POST", "/backend/v1/meetings").size(), 1u);
  EXPECT_TRUE(queue().empty());
}

// The wait is 2000ms doubled once for each earlier failed attempt, with the doubling stopped at
// seven. Six earlier attempts give 2000 * 64 = 128000, seven give 2000 * 128 = 256000, and eight
// or forty give the same 256000.
TEST_F(Drain, FailuresBackOffExponentiallyUpToTheCap) {
  server.reply("POST", "/backend/v1/meetings", FakeReply{500, "boom"});
  struct Case {
    std::int64_t attempts_before, backoff;
  } cases[] = {{0, 2000}, {1, 4000}, {6, 128000}, {7, 256000}, {8, 256000}, {40, 256000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts_before);
    // The row of the previous case is still queued with its back-off and would spoil the row
    // count, so each case starts from an empty queue and sets the earlier attempts directly.
    exec("DELETE FROM sync_queue");
    enqueue("update", "meetings", "m1", meeting_payload(), 0, c.attempts_before);
    // A failure still returns 0ms: the row has been moved into the future, so the next pass can
    // look at once for other rows that are due.
    EXPECT_EQ(pass(), 0ms);
    auto rows = queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].attempts, c.attempts_before + 1);
    EXPECT_EQ(rows[0].next_attempt_at, clock.now_unix_ms() + c.backoff);
    EXPECT_EQ(rows[0].last_error, "http_500: boom");
    EXPECT_EQ(events().back(), R"({"type":"SyncError","data":{"detail":"http_500: boom","retryInMs":)" +
                                   std::to_string(c.backoff) + "}}");
  }
}

// The same kind of answer means different things by operation. For a delete, a missing record is
// the wanted end state, so the row goes. For an update it means the change has not been stored, so
// the row stays, with an error and one more attempt. Two passes are needed because the two rows
// belong to different tables and go out one per pass.
TEST_F(Drain, NotFoundDropsADeleteAndBacksOffAnUpdate) {
  server.reply("DELETE", "/backend/v1/folders/f1", FakeReply{404, ""});  // counts as success
  server.reply("DELETE", "/backend/v1/meetings/m9", FakeReply{410, ""});
  server.reply("POST", "/backend/v1/meetings", FakeReply{404, ""});
  enqueue("delete", "folders", "f1", "{}");
  enqueue("update", "meetings", "m1", meeting_payload());
  EXPECT_EQ(pass(), 0ms);
  EXPECT_EQ(pass(), 0ms);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_error, "not_found_on_update");
  EXPECT_EQ(rows[0].attempts, 1);
}

// A 503 is treated as the backend asking everyone to stop, so the wait applies to the queue and
// not just to the row that met it. Rows due before now + 300000 are moved up to that time,
// including m2, which was never sent. The row at now + 400000 keeps its later time, since parking
// must not make a row due sooner. No attempt is counted, so the outage does not lengthen later
// back-offs.
TEST_F(Drain, AKillSwitchParksEveryRowDueBeforeFiveMinutesAndSleepsAMinute) {
  server.reply("POST", "/backend/v1/meetings", FakeReply{503, ""});
  const std::int64_t now = clock.now_unix_ms();
  enqueue("update", "meetings", "m1", meeting_payload());
  enqueue("update", "meetings", "m2", meeting_payload("m2"), now + 10'000);
  enqueue("update", "meetings", "m3", meeting_payload("m3"), now + 400'000);
  EXPECT_EQ(pass(), 60'000ms);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].next_attempt_at, now + 300'000);
  EXPECT_EQ(rows[1].next_attempt_at, now + 300'000);
  EXPECT_EQ(rows[2].next_attempt_at, now + 400'000);
  EXPECT_EQ(rows[0].attempts, 0);
  EXPECT_EQ(events().back(), R"({"type":"SyncError","data":{"detail":"at_capacity","retryInMs":300000}})");
}

// A 401 may only mean that the token has run out, so the first one leads to a refresh and a resend
// that costs the row no attempt. If the new token is refused as well, another refresh would give
// an endless cycle of 401 and refresh, so the row goes on back-off like any other failure. The
// single refresh request beside two posts is what shows this.
TEST_F(Drain, UnauthorizedRefreshesOnceThenBacksOffInsteadOfLooping) {
  server.reply("POST", "/backend/v1/meetings", FakeReply{401, ""});
  server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("tok-2", "rt-2", "uid"));
  enqueue("update", "meetings", "m1", meeting_payload());
  EXPECT_EQ(pass(), 0ms);  // refreshed: sent again at once
  EXPECT_EQ(queue()[0].attempts, 0);
  EXPECT_EQ(pass(), 0ms);  // the same row refused again: back-off
  auto posts = server.requests("POST", "/backend/v1/meetings");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("authorization"), "Bearer tok-2");
  EXPECT_EQ(server.requests("POST", fakes::kRefreshPath).size(), 1u);
  EXPECT_EQ(queue()[0].attempts, 1);
  EXPECT_EQ(queue()[0].last_error, "unauthenticated");

  // A refresh that fails for now puts the row on back-off with its text.
  server.reply("POST", fakes::kRefreshPath, FakeReply{503, ""});
  // Makes the row due again without moving the clock. The next pass meets the 401 again and tries
  // another refresh, so the limit of one refresh covers one round of trying and not the life of
  // the row.
  exec("UPDATE sync_queue SET next_attempt_at = 0");
  EXPECT_EQ(pass(), 0ms);
  EXPECT_EQ(queue()[0].last_error, "auth_failed: http_error: HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(queue()[0].attempts, 2);
}

// The account disabled or deleted, or its sessions revoked: the refresh is refused for
// good, the session ends, and nothing more goes out with it; the change waits, untouched,
// for the next sign-in.
TEST_F(Drain, ARefreshRefusedForGoodEndsTheSessionAndTheRowsWaitForTheNextSignIn) {
  server.reply("POST", "/backend/v1/meetings", FakeReply{401, ""});
  server.reply("POST", fakes::kRefreshPath, FakeReply{400, R"({"error":{"message":"USER_DISABLED"}})"});
  enqueue("update", "meetings", "m1", meeting_payload());
  EXPECT_EQ(pass(), kSignedOutSleep);
  // The outer value says the session file could be read and the inner one whether it holds a
  // session. The expected result is a successful read that finds none.
  EXPECT_FALSE(auth::load_session_file(session)->has_value());
  // Further passes must stop before any request. The counts below stay at one post and one
  // refresh, so neither the refused token nor the refused refresh token is used again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), kSignedOutSleep);
  EXPECT_EQ(server.requests("POST", "/backend/v1/meetings").size(), 1u);
  EXPECT_EQ(server.requests("POST", fakes::kRefreshPath).size(), 1u);
  EXPECT_EQ(queue()[0].attempts, 0);
  EXPECT_EQ(queue()[0].last_error, std::nullopt);

  // The same account signs in again: the change goes out with the new token.
  ASSERT_TRUE(auth::save_session_file(session, {"tok-new", "rt-new", "uid"}).has_value());
  server.reply("POST", "/backend/v1/meetings", FakeReply{200, "{}"});
  EXPECT_EQ(pass(), 0ms);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(server.requests("POST", "/backend/v1/meetings").back().header("authorization"), "Bearer tok-new");
}

// Being signed out is no failure of the row. The pass has to notice it before sending, so the
// server sees no request and the row keeps no error and no attempt.
TEST_F(Drain, WithoutASessionTheRowWaitsUntouched) {
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  enqueue("update", "meetings", "m1", meeting_payload());
  EXPECT_EQ(pass(), kSignedOutSleep);
  EXPECT_EQ(queue()[0].last_error, std::nullopt);
  EXPECT_EQ(queue()[0].attempts, 0);
  EXPECT_TRUE(server.requests().empty());
}

// A return of 0ms promises that the queue has changed. If the row could be neither deleted nor
// moved, that promise would make the loop post the same change without pause, so a failed write
// turns the result into the 2000ms idle wait. The two triggers force this once after a successful
// post and once after a failed one.
TEST_F(Drain, APassThatCannotChangeTheQueueWaitsTheIdleInterval) {
  const std::int64_t id = enqueue("update", "meetings", "m1", meeting_payload());
  // The posted row cannot be deleted: it is sent again, but not in a tight loop.
  exec("CREATE TRIGGER keep_rows BEFORE DELETE ON sync_queue BEGIN SELECT RAISE(ABORT, 'kept'); END");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pass(), 2000ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[drain] failed to delete sync_queue row id=" + std::to_string(id) + "\n"), std::string::npos)
      << log;
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_GT(last_sync_at.load(), 0);  // the post itself succeeded

  // A failed post whose back-off cannot be written.
  server.reply("POST", "/backend/v1/meetings", FakeReply{500, ""});
  // The delete trigger from above is still in place, so the row has survived the first post. This
  // one also blocks the back-off update, which is why attempts is still 0 after the failed send.
  exec("CREATE TRIGGER keep_due BEFORE UPDATE ON sync_queue BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(pass(), 2000ms);
  EXPECT_EQ(queue()[0].attempts, 0);
}

// Deletes the head chunk row from another connection as soon as the pass's first query
// (the head) has run, so the window read after it starts at a row that cannot join.
TEST_F(Drain, AHeadRowGoneBeforeItsWindowIsReadSendsNothingAndWaits) {
  const std::int64_t head = enqueue("insert", "transcript_chunks", "c1", chunk_payload("c1", "m1"));
  enqueue("update", "meetings", "m1", meeting_payload());

  // Both connections of the pool: the drain gets `traced`, the test keeps `other`.
  auto traced = pool->acquire();
  auto other = pool->acquire();
  ASSERT_TRUE(traced && other);
  // The trace callback is a plain function pointer and cannot capture, so what it needs travels
  // through this struct. It deletes over `other`, because a trace callback must not run statements
  // on the connection it is tracing.
  struct Hook {
    db::Connection* other;
    std::int64_t head;
    bool armed = true;
  } hook{&**other, head};
  sqlite3* drain_conn = (*traced)->raw();
  // SQLITE_TRACE_PROFILE fires when a statement finishes, which places the delete between the head
  // query and the window query. `armed` is cleared before the delete runs, so later statements of
  // the pass pass through without effect.
  sqlite3_trace_v2(drain_conn, SQLITE_TRACE_PROFILE, [](unsigned, void* context, void*, void*) -> int {
    auto* h = static_cast<Hook*>(context);
    if (std::exchange(h->armed, false))
      EXPECT_EQ(db::execute(*h->other, "DELETE FROM sync_queue WHERE id = ?", h->head).value_or(0), 1);
    return 0;
  }, &hook);
  { auto release = std::move(*traced); }

  // The head was a chunk row, but the window now begins with the meetings row, for which
  // take_chunk_batch gives an empty batch. Nothing was sent and nothing changed, so the pass waits
  // instead of returning 0ms.
  EXPECT_EQ(pass(), 2000ms);
  EXPECT_FALSE(hook.armed);
  EXPECT_TRUE(server.requests().empty());
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].table_name, "meetings");
  EXPECT_EQ(rows[0].attempts, 0);

  // Removes the hook while the struct it points to still exists. The connection belongs to the
  // fixture's pool and outlives this local variable.
  sqlite3_trace_v2(drain_conn, 0, nullptr, nullptr);
  EXPECT_EQ(pass(), 0ms);  // the next pass sends the meeting
  EXPECT_TRUE(queue().empty());
}

// A batch shares its fate: the three chunks go out in one request, so the one 502 leaves the same
// error text on each of them.
TEST_F(Drain, AnAnswerThatIsNotJsonOrABrokenConnectionKeepsTheRowsQueued) {
  for (int i = 0; i < 3; ++i) enqueue("insert", "transcript_chunks", "c" + std::to_string(i), chunk_payload("c" + std::to_string(i), "m1", i));
  server.reply("POST", "/backend/v1/meetings/m1/transcript", FakeReply{502, "bad gateway"});
  EXPECT_EQ(pass(), 0ms);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r.last_error, "http_502: bad gateway");

  // The backend is gone altogether: Network, the rows stay.
  net::ServiceAddresses closed = addresses;
  closed.backend = "http://127.0.0.1:1";
  // A second environment over the same pool, session and clock, differing in the backend address.
  // It is given an empty callback, so events of this pass are not recorded.
  DrainEnv off{pool, BackendEnv{auth::AuthEnv{session, closed, clock}}, clock, {}, last_sync_at};
  exec("UPDATE sync_queue SET next_attempt_at = 0");
  EXPECT_EQ(drain_pass(off, state), 0ms);
  rows = queue();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].last_error->starts_with("network: ")) << *rows[0].last_error;
}

// Behind a captive portal every request is answered by the portal's page, with a success
// status or any other. A change of every kind waits for the real backend (kept, pending,
// not refused) and is sent and deleted once it answers; a change answered with JSON or
// with nothing meanwhile (the backend reached past the portal) is taken as before.
TEST_F(Drain, APortalsPageIsNoAnswerOfTheBackendAndEveryKindOfChangeWaitsForTheRealOne) {
  // The replies cover the ways a page can be recognised: by content type, with a charset or in
  // capitals, by the body when no type is given and blank space comes first, and at the end of a
  // redirect. The 404 page matters most for deletes, where a bare 404 would count as success and
  // the change would be lost.
  const std::string page = "<!DOCTYPE html><html><body>Welcome to Hotel Wi-Fi. Log in</body></html>";
  const FakeReply html{200, page, "text/html"}, html_utf8{200, page, "text/html; charset=UTF-8"},
      untyped{200, "\n  " + page, ""}, not_found_page{404, page, "TEXT/HTML"},
      redirect{302, "", "text/plain", {}, false, {}, {{"Location", "/portal/login"}}};
  const std::string folder = R"({"client_updated_at":1,"id":"ID","name":"A","position":0})";
  const std::string tpl = R"({"client_updated_at":1,"id":"ID","title":"T","visibility":"private"})";
  // Replaces the first "ID" in the text. The search is case-sensitive, so the lower-case "id" key
  // is left alone and the value after it is filled in.
  auto with_id = [](std::string text, const std::string& id) { return text.replace(text.find("ID"), 2, id); };
  struct Row {
    std::string op, table, row_id, payload, method, path;
    FakeReply portal;  // what the portal answers on the route
    bool through = false;  // answered by the backend past the portal: taken as sent
  } rows[] = {
      {"insert", "meetings", "m-a", meeting_payload("m-a"), "POST", "/meetings", html},
      {"update", "meetings", "m-b", meeting_payload("m-b"), "POST", "/meetings", html},
      {"delete", "meetings", "m-c", "{}", "DELETE", "/meetings/m-c", not_found_page},
      {"insert", "folders", "f-a", with_id(folder, "f-a"), "POST", "/folders", html_utf8},
      {"update", "folders", "f-b", with_id(folder, "f-b"), "PUT", "/folders/f-b", html},
      {"delete", "folders", "f-c", "{}", "DELETE", "/folders/f-c", html},
      {"insert", "note_templates", "t-a", with_id(tpl, "t-a"), "POST", "/templates", untyped},
      {"update", "note_templates", "t-b", with_id(tpl, "t-b"), "POST", "/templates", untyped},
      {"delete", "note_templates", "t-c", "{}", "DELETE", "/templates/t-c", not_found_page},
      {"update", "summaries", "m-d", db::summary_payload("p1", "m-d", "words", "user", "dev-1", 1), "POST",
       "/meetings/m-d/summary", redirect},
      {"insert", "action_items", "i-1", db::action_item_payload("i-1", "m-e", "do it", std::nullopt, "dev-1", 1),
       "POST", "/meetings/m-e/action-items", html},
      {"insert", "transcript_chunks", "c-1", chunk_payload("c-1", "m-f"), "POST", "/meetings/m-f/transcript", html},
      {"delete", "transcript_chunks", "m-g", "{}", "DELETE", "/meetings/m-g/transcript", not_found_page},
      {"delete", "transcript_prune", "m-h", db::transcript_prune_payload("m-h", 5), "POST",
       "/meetings/m-h/transcript/prune", not_found_page},
      {"update", "folders", "f-json", with_id(folder, "f-json"), "PUT", "/folders/f-json", FakeReply{200, "{}"},
       true},
      {"delete", "meetings", "m-empty", "{}", "DELETE", "/meetings/m-empty", FakeReply{204, "", ""}, true},
  };
  bool portal = true;
  for (const Row& r : rows) {
    // `portal` is captured by reference, so flipping the flag later switches every route at once,
    // while the reply is copied into the handler. Rows that share a method and path also share the
    // same reply, so it does not matter which of their handlers ends up answering.
    server.on(r.method, "/backend/v1" + r.path, [&portal, reply = r.portal](const fakes::RecordedRequest&) {
      return portal ? reply : FakeReply{200, "{}"};
    });
    enqueue(r.op, r.table, r.row_id, r.payload);
  }
  server.reply("GET", "/portal/login", html);
  auto requests_to = [&](const Row& r, std::size_t from) {
    const auto all = server.requests(r.method, "/backend/v1" + r.path);
    // The comparison comes first because the subtraction is unsigned: with fewer requests than
    // `from` it would wrap to a huge count.
    return all.size() > from ? all.size() - from : 0;
  };
  auto pending = [&] {
    auto lease = pool->acquire();
    // If the count cannot be read, -1 takes its place. No expectation below uses that value, so a
    // database error fails the test instead of passing for an empty queue.
    return db::count_changes_to_sync(**lease).value_or(-1);
  };
  auto refused = [&] {
    auto lease = pool->acquire();
    return db::read_refused_changes(**lease).value_or(db::RefusedChanges{-1}).count;
  };
  // One round drains what is due, then moves the clock by 300 seconds. That is beyond the longest
  // back-off of 256 seconds and equal to the five-minute parking, so each waiting row is due again
  // in the next round.
  auto drain_rounds = [&](int n) {
    for (int round = 0; round < n; ++round) {
      while (pass() == 0ms) {
      }
      clock.advance(300s);
    }
  };

  drain_rounds(3);
  std::map<std::string, db::SyncQueueRow> kept;
  for (auto& q : queue()) kept.emplace(q.table_name + " " + q.op + " " + q.row_id, q);
  std::map<std::string, std::size_t> sent_behind_portal;
  for (const Row& r : rows) {
    const std::string key = r.table + " " + r.op + " " + r.row_id;
    SCOPED_TRACE(key);
    // Remembers how often the route was used so far. The check after the portal opens counts from
    // here, so the earlier, unanswered sends cannot pass for a delivery.
    sent_behind_portal[key] = server.requests(r.method, "/backend/v1" + r.path).size();
    EXPECT_GE(requests_to(r, 0), 1u) << "sent while the portal answered";
    auto it = kept.find(key);
    if (r.through) {
      EXPECT_EQ(it, kept.end()) << "taken as sent";
      continue;
    }
    if (it == kept.end()) {
      ADD_FAILURE() << "the change was taken as sent";
      continue;
    }
    EXPECT_TRUE(it->second.last_error.value_or("").starts_with("network: not_backend_answer: "))
        << it->second.last_error.value_or("NULL");
  }
  // The 2 stands for the rows marked `through`, which leaves 16 - 2 = 14 kept changes. Adding
  // another such row means changing this number.
  constexpr std::int64_t kBehindPortal = std::size(rows) - 2;
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), kBehindPortal);
  EXPECT_EQ(pending(), kBehindPortal);
  EXPECT_EQ(refused(), 0);

  portal = false;  // the user logged in to the portal: the backend answers
  // One round is enough: drain_rounds(3) ended with a clock step, so the kept rows are already
  // due.
  drain_rounds(1);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(pending(), 0);
  for (const Row& r : rows) {
    if (r.through) continue;
    const std::string key = r.table + " " + r.op + " " + r.row_id;
    EXPECT_GE(requests_to(r, sent_behind_portal[key]), 1u) << key << " reached the backend";
  }
}

// The changes of one record reach the backend in the order they were made, whatever
// the backend answered the earlier one; the first answer of each route is a failure.
TEST_F(Drain, AChangeOnBackOffHoldsBackTheLaterChangesOfItsRecord) {
  struct Case {
    const char* name;
    std::function<void(db::Pool&)> make;
    std::string failing_method, failing_path;  // answers 500 once, then 200
    std::vector<std::string> sent;             // method, path and body of every request, in order
  } cases[] = {
      {"a folder created while the backend failed, then deleted",
       [](db::Pool& p) {
         ASSERT_TRUE(db::insert_folder(p, "f1", "A", "dev-1", 10).has_value());
         ASSERT_TRUE(db::soft_delete_folder(p, "f1", "dev-1", 11).has_value());
       },
       "POST", "/backend/v1/folders",
       {R"(POST /backend/v1/folders {"id":"f1","name":"A","position":0,"client_updated_at":10})",
        R"(POST /backend/v1/folders {"id":"f1","name":"A","position":0,"client_updated_at":10})",
        "DELETE /backend/v1/folders/f1 "}},
      {"two renames, the first refused once",
       [](db::Pool& p) {
         ASSERT_TRUE(db::rename_folder_row(p, "f2", "B", "dev-1", 10).has_value());
         ASSERT_TRUE(db::rename_folder_row(p, "f2", "C", "dev-1", 11).has_value());
       },
       "PUT", "/backend/v1/folders/f2",
       {R"(PUT /backend/v1/folders/f2 {"id":"f2","name":"B","position":0,"client_updated_at":10})",
        R"(PUT /backend/v1/folders/f2 {"id":"f2","name":"B","position":0,"client_updated_at":10})",
        R"(PUT /backend/v1/folders/f2 {"id":"f2","name":"C","position":0,"client_updated_at":11})"}},
  };
  // The folder is written directly, not through insert_folder, so no creation is queued and the
  // two renames are the only changes for f2.
  exec("INSERT INTO folders (id, name, position, device_id, client_updated_at) VALUES ('f2', 'old', 0, 'd', 1)");
  server.reply("POST", "/backend/v1/folders", FakeReply{200, "{}"});
  server.reply("DELETE", "/backend/v1/folders/f1", FakeReply{200, "{}"});
  server.reply("PUT", "/backend/v1/folders/f2", FakeReply{200, "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's log runs on across the cases, so each case compares just the requests recorded
    // from this position.
    const std::size_t before = server.requests().size();
    server.script(c.failing_method, c.failing_path, {FakeReply{500, "down"}, FakeReply{200, "{}"}});
    c.make(*pool);
    // The first pass meets the 500. The later change of the same record is due by its own time,
    // yet it must not go out, so this loop ends after one request and the second change follows
    // the repeated first one below.
    while (pass() == 0ms) {
    }
    clock.advance(2000ms);  // the back-off of the first failure is over
    while (pass() == 0ms) {
    }
    std::vector<std::string> sent;
    const auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      sent.push_back(requests[i].method + " " + requests[i].path + " " + requests[i].body);
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(queue().empty());
  }
}

// A change that fails in passing (the network, the backend's 5xx, 429 or 401) holds back
// the changes of its record queued after it; one refused for good (another 4xx, a local
// refusal, a not-found after its retries) stays queued with its error and lets them go.
// The later change is queued after the earlier one's first answer, as a user makes it.
TEST_F(Drain, OnlyAPassingFailureHoldsBackTheLaterChangesOfItsRecord) {
  const std::string summary = "/backend/v1/meetings/m1/summary";
  auto edit_summary = [](db::Pool& p) { ASSERT_TRUE(db::update_summary_text_row(p, "m1", "long", "dev-1")); };
  auto edit_title = [](db::Pool& p) { ASSERT_TRUE(db::set_meeting_title(p, "m1", "New", "dev-1")); };
  // Expected counts follow from eight rounds with one try each. A steady 500 gives 8 sends, and a
  // 401 gives 16, since each round sends, refreshes and sends again. The rename answered 404 is
  // tried in rounds 0 to 4, five sends, and after the fifth the delete goes out in that same round
  // 4. A payload that cannot be read and an unreachable address both give 0, as no request reaches
  // the server.
  struct Case {
    const char* name;
    std::function<void(db::Pool&)> earlier, later;
    std::string failing_method, failing_path;  // every answer on this route is `failure`
    FakeReply failure;
    std::string later_method, later_path;
    std::optional<int> later_round;  // the round in which the later change reached the backend; none: never
    std::size_t earlier_sends;       // how often the earlier change was sent before that (or in all)
    std::optional<std::string> earlier_error;  // the kept row's last_error starts so (none: no text)
    bool unreachable = false;        // the backend cannot be reached at all
  } cases[] = {
      {"a summary refused as too large, then a title edit", edit_summary, edit_title, "POST", summary,
       FakeReply{413, "too large"}, "POST", "/backend/v1/meetings", 1, 1, "http_413: too large"},
      {"a summary refused as forbidden, then a title edit", edit_summary, edit_title, "POST", summary,
       FakeReply{403, "no"}, "POST", "/backend/v1/meetings", 1, 1, "http_403: no"},
      {"a rename not found at each of its tries, then the folder deleted",
       [](db::Pool& p) { ASSERT_TRUE(db::rename_folder_row(p, "f1", "B", "dev-1", 10)); },
       [](db::Pool& p) { ASSERT_TRUE(db::soft_delete_folder(p, "f1", "dev-1", 11)); }, "PUT",
       "/backend/v1/folders/f1", FakeReply{404, ""}, "DELETE", "/backend/v1/folders/f1", 4, 5,
       "not_found_on_update"},
      {"a summary whose payload cannot be read, then a title edit",
       [this](db::Pool&) { enqueue("update", "summaries", "m1", R"({"meeting_id":"m1"})"); }, edit_title, "POST",
       summary, FakeReply{200, "{}"}, "POST", "/backend/v1/meetings", 1, 0, "http_0: parse_summary_payload: "},
      {"a summary on a backend failure", edit_summary, edit_title, "POST", summary, FakeReply{500, "down"}, "POST",
       "/backend/v1/meetings", std::nullopt, 8, "http_500: down"},
      {"a summary at the backend's capacity", edit_summary, edit_title, "POST", summary, FakeReply{503, ""}, "POST",
       "/backend/v1/meetings", std::nullopt, 8, std::nullopt},
      {"a summary rate limited", edit_summary, edit_title, "POST", summary, FakeReply{429, ""}, "POST",
       "/backend/v1/meetings", std::nullopt, 8, "rate_limited"},
      {"a summary whose token is refused after a refresh", edit_summary, edit_title, "POST", summary,
       FakeReply{401, ""}, "POST", "/backend/v1/meetings", std::nullopt, 16, "unauthenticated"},
      {"a summary while the backend cannot be reached", edit_summary, edit_title, "POST", summary,
       FakeReply{200, "{}"}, "POST", "/backend/v1/meetings", std::nullopt, 0, "network: ", true},
  };
  server.reply("POST", fakes::kRefreshPath, fakes::firebase_refresh_reply("tok-2", "rt-2", "uid"));
  server.reply("DELETE", "/backend/v1/folders/f1", FakeReply{200, "{}"});
  net::ServiceAddresses closed = addresses;
  closed.backend = "http://127.0.0.1:1";
  DrainEnv off{pool, BackendEnv{auth::AuthEnv{session, closed, clock}}, clock, {}, last_sync_at};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sync_queue; DELETE FROM meetings; DELETE FROM summaries; DELETE FROM folders;"
         "INSERT INTO meetings (id, title, started_at, status) VALUES ('m1', 'Old', 1, 'done');"
         "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m1', 'short', 'm');"
         "INSERT INTO folders (id, name, position, device_id, client_updated_at) VALUES ('f1', 'A', 0, 'd', 1)");
    server.reply(c.failing_method, c.failing_path, c.failure);
    const std::size_t before = server.requests().size();
    // The position of the first request to method and path at or after `from`.
    auto sent = [&](std::size_t from, const std::string& method, const std::string& path) {
      const auto requests = server.requests();
      for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i].method == method && requests[i].path == path) return i;
      return requests.size();
    };
    // A new state for each case, so nothing remembered about the rows of an earlier case can
    // affect this one.
    DrainState fresh;
    std::optional<int> later_round;
    // Each round drains until the loop would wait, then lets every wait end.
    for (int round = 0; round < 8; ++round) {
      if (round == 0) c.earlier(*pool);
      if (round == 1) c.later(*pool);
      while (drain_pass(c.unreachable ? off : denv, fresh) == 0ms) {
      }
      clock.advance(300s);
      // Set once, in the first round after which the later request is in the log. Later rounds
      // leave it as it is.
      if (!later_round && sent(before, c.later_method, c.later_path) < server.requests().size()) later_round = round;
    }
    EXPECT_EQ(later_round, c.later_round);
    std::size_t earlier_sends = 0;
    const std::size_t later_at = sent(before, c.later_method, c.later_path);
    // Jumps from match to match, and ++i steps past the one just counted. For the rename, five
    // PUTs come before the DELETE, so it counts 5 and stops at the next search. If the later
    // change was never sent, later_at is the log's size and the count covers the whole case.
    for (std::size_t i = before; (i = sent(i, c.failing_method, c.failing_path)) < later_at; ++i) ++earlier_sends;
    EXPECT_EQ(earlier_sends, c.earlier_sends);
    // The earlier change is kept with its error; the later one is gone only once sent.
    const auto rows = queue();
    EXPECT_EQ(rows.size(), c.later_round ? 1u : 2u);
    if (rows.empty()) continue;
    if (c.earlier_error)
      EXPECT_TRUE(rows[0].last_error.value_or("").starts_with(*c.earlier_error)) << rows[0].last_error.value_or("NULL");
    else
      EXPECT_EQ(rows[0].last_error, std::nullopt);
    // The held-back row was never tried, so the failures of the earlier change must not have
    // raised its own attempts.
    if (!c.later_round && rows.size() == 2) EXPECT_EQ(rows[1].attempts, 0);
  }
}

// Back-off applies to a meeting's chunks together. After the first 100 fail, the other 50 must not
// be sent ahead of them, or the transcript would arrive out of order, while m2 is not held up by
// m1's trouble.
TEST_F(Drain, ChunksOfAMeetingOnBackOffWaitWhileOtherMeetingsGoOn) {
  for (int i = 0; i < 150; ++i) {
    const std::string id = "a" + std::to_string(i);
    enqueue("insert", "transcript_chunks", id, chunk_payload(id, "m1", i));
  }
  server.script("POST", "/backend/v1/meetings/m1/transcript", {FakeReply{500, "down"}, FakeReply{200, "{}"}});
  EXPECT_EQ(pass(), 0ms);  // the first 100 fail
  // Queued after the failure, as a producer queues: later chunks of m1 take its wait, m2
  // is due at once.
  for (const auto& [id, meeting] : {std::pair("late", "m1"), std::pair("b0", "m2")}) {
    auto lease = pool->acquire();
    ASSERT_TRUE(db::enqueue_sync_op(**lease, "insert", "transcript_chunks", id, chunk_payload(id, meeting, 500), "dev-1", 1)
                    .has_value());
  }
  while (pass() == 0ms) {
  }
  auto posted = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto body = json::parse_value(r.body);
      // Cuts off "/backend/v1/meetings/", which is 21 characters, so "m1/transcript" remains. The
      // first chunk id and the chunk count then identify each batch.
      out.push_back(r.path.substr(21) + " " + (*body)["chunks"][0]["id"].get<std::string>() + " x" +
                    std::to_string((*body)["chunks"].size()));
    }
    return out;
  };
  EXPECT_EQ(posted(), (std::vector<std::string>{"m1/transcript a0 x100", "m2/transcript b0 x1"}));
  // By now m2 is gone and 151 rows of m1 are left: the 100 that failed, the 50 never sent and the
  // late one. They share one due time, so they become ready together and keep their order. After
  // the wait they leave as 100 and then 51, with the late chunk in the second batch.
  for (const auto& r : queue()) {
    EXPECT_EQ(r.next_attempt_at, clock.now_unix_ms() + 2000) << r.row_id;
  }

  clock.advance(2000ms);
  while (pass() == 0ms) {
  }
  EXPECT_EQ(posted(), (std::vector<std::string>{"m1/transcript a0 x100", "m2/transcript b0 x1",
                                                "m1/transcript a0 x100", "m1/transcript a100 x51"}));
  EXPECT_TRUE(queue().empty());
}

// One pass over a queue of parked rows is one walk into idx_sync_queue_ready that stops at
// its first row, and the record check is one probe of the record index.
TEST_F(Drain, TheHeadQueryWalksTheReadyIndexWithoutSorting) {
  auto lease = pool->acquire();
  ASSERT_TRUE(lease.has_value());
  // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step. The bound value is
  // the current time for the due test, and its size does not matter because the query is planned
  // and not run.
  auto plan = db::query_all(
      **lease, "EXPLAIN QUERY PLAN " + std::string(kHeadSql), [](db::Statement& st) { return st.text(3); },
      std::int64_t{0});
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  std::string text;
  for (const auto& line : *plan) text += line + "\n";
  EXPECT_NE(text.find("SEARCH q USING INDEX idx_sync_queue_ready (next_attempt_at<?)"), std::string::npos) << text;
  EXPECT_NE(text.find("USING COVERING INDEX idx_sync_queue_record (record_key=? AND rowid<?)"), std::string::npos)
      << text;
  // SQLite mentions a temporary B-tree when it has to sort. Its absence shows that the index
  // already delivers the rows in the wanted order, so the query need not read all due rows to find
  // the first.
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

// An identifier that cannot stand as a path segment is never sent: the row is dropped
// with a line in the log.
TEST_F(Drain, RowsWhoseRequestPathWouldHoldAnUnusableIdAreDroppedUnsent) {
  struct Case {
    std::string table, op, row_id, payload;
  } cases[] = {
      {"note_templates", "delete", "", "{}"},
      {"meetings", "delete", "", "{}"},
      {"folders", "delete", ".", "{}"},
      {"transcript_prune", "delete", "..", R"({"meeting_id":"..","watermark":1})"},
      {"transcript_chunks", "insert", "c1", chunk_payload("c1", "..")},
      {"summaries", "update", "", R"({"id":"s","meeting_id":"","summary_text":"t","model_used":"m","generated_at":1,)"
                                  R"("device_id":"d","client_updated_at":1})"},
      {"folders", "update", "f1", R"({"client_updated_at":1,"id":".","name":"n","position":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " " + c.op + " '" + c.row_id + "'");
    const std::int64_t id = enqueue(c.op, c.table, c.row_id, c.payload);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 0ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(queue().empty());
    EXPECT_NE(log.find("[drain] dropping 1 sync_queue row(s) from id=" + std::to_string(id) + " table=" + c.table),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(server.requests().empty());
  // The batch upload refuses them too, whoever calls it.
  db::SyncQueueRow climbing = qrow(1, "meetings", "delete", "{}");
  climbing.row_id = "..";
  // Calls the upload directly, past the queue. The refusal comes back as an error with status 0,
  // the same form as other local refusals, because no request was made.
  auto direct = post_batch(backend, std::vector{climbing});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), R"(http_0: unusable_path_id: "..")");
  EXPECT_TRUE(server.requests().empty());
}

// Runs the real loop on its own thread. If an assertion returns early, the jthread's destructor
// still asks it to stop and joins it, so the loop cannot outlive the fixture members it uses.
TEST_F(Drain, TheLoopSleepsOnItsClockAndEndsWhenStopped) {
  std::jthread loop([this](std::stop_token stop) { drain_sync_queue(denv, stop); });
  // The clock may be moved only once the loop is asleep on it. An earlier advance would be over
  // before the sleep began, and the loop would then wait for time that never comes.
  ASSERT_TRUE(clock.wait_for_sleepers(1, 10s));
  EXPECT_EQ(events().size(), 1u);  // asleep after one idle pass, not spinning
  clock.advance(1999ms);
  clock.advance(1ms);
  ASSERT_TRUE(wait_events(2));
  // The loop is on its way into another idle sleep and the clock is not moved again, so the stop
  // request itself has to end that sleep, or the join would hang. The exact list of two events
  // also shows that stopping emits nothing more.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(events(), std::vector<std::string>(2, R"({"type":"SyncIdle","data":{"lastSyncAt":0}})"));
}

}  // namespace
}  // namespace orvane::sync
