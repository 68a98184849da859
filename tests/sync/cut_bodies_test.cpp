// Answers whose body breaks off after the head (the server announces a longer body than it
// sends and closes): the status decides what each caller does, and an unreadable body
// counts as the empty text.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/share.h"
#include "sync/drain.h"
#include "sync/hydrate.h"
#include "sync/sync_fixture.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

// The default body is valid JSON in itself, so what sets these answers apart is the break and not
// bad content.
FakeReply cut(int status, std::string body = R"({"ok":true})") {
  return FakeReply{.status = status, .body = std::move(body), .cut_body = true};
}

// A status and the start of the error text a caller gives for it.
struct Outcome {
  int status;
  std::string error;
};

// Signing in comes first because without a session no request would be sent and no status would
// come back.
struct CutBodies : test::SyncFixture, ::testing::Test {
  CutBodies() { sign_in(); }
};

TEST_F(CutBodies, TheDrainGoesByTheStatus) {
  // A 200 removes the row although its body broke off. A 404 or 500 keeps it, records the error
  // and sets the next attempt 2 s ahead. A 503 records no error on the row, moves it 300 s ahead
  // and makes the pass return a wait of 60 s.
  struct Case {
    int status;
    std::size_t rows_left;
    std::optional<std::string> last_error;
    std::chrono::milliseconds wait;
    std::int64_t next_attempt_in;  // from now, for a row that stays
  } cases[] = {
      {200, 0, std::nullopt, 0ms, 0},
      {404, 1, "not_found_on_update", 0ms, 2000},
      {500, 1, "http_500: ", 0ms, 2000},
      {503, 1, std::nullopt, 60'000ms, 300'000},  // the kill switch parks the queue
  };
  std::atomic<std::int64_t> last_sync_at{0};
  DrainEnv denv{pool, backend, clock, {}, last_sync_at};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A row kept by the previous case would otherwise be counted in this one.
    exec("DELETE FROM sync_queue");
    server.reply("POST", "/backend/v1/meetings", cut(c.status));
    enqueue("update", "meetings", "m1", R"({"client_updated_at":1,"device_id":"d","id":"m1","started_at":1,"status":"done"})");
    // Made anew for each case, so nothing a pass leaves in it can affect the next.
    DrainState state;
    EXPECT_EQ(drain_pass(denv, state), c.wait);
    auto rows = queue();
    ASSERT_EQ(rows.size(), c.rows_left);
    if (rows.empty()) continue;
    EXPECT_EQ(rows[0].last_error, c.last_error);
    // An exact comparison, which holds only if the clock does not move between the pass and this
    // line.
    EXPECT_EQ(rows[0].next_attempt_at, clock.now_unix_ms() + c.next_attempt_in);
  }
}

TEST_F(CutBodies, TheShareCommandsGoByTheStatus) {
  const std::string path = "/backend/v1/meetings/m1/share";
  // The two commands differ on a 200: revoking needs nothing from the body and succeeds, while
  // fetching needs the share and reports a decoding error. On a 404 both succeed, as there is
  // nothing to revoke and no share to return.
  struct Case {
    int status;
    std::expected<void, std::string> revoked;
    std::expected<bool, std::string> got;  // whether a share came back
  } cases[] = {
      {200, {}, std::unexpected("network: error decoding response body")},
      {404, {}, false},
      {500, std::unexpected("http_500: "), std::unexpected("http_500: ")},
      {503, std::unexpected("kill_switched"), std::unexpected("kill_switched")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.reply("DELETE", path, cut(c.status));
    server.reply("GET", path, cut(c.status, R"({"token":"t","url":"u"})"));
    auto revoked = commands::revoke_share(env, "m1");
    // Stops the test on a mismatch, so the lines below read an error or a value only where both
    // sides have one.
    ASSERT_EQ(revoked.has_value(), c.revoked.has_value());
    if (!revoked) EXPECT_EQ(revoked.error().display(), c.revoked.error());
    auto got = commands::get_share(env, "m1");
    ASSERT_EQ(got.has_value(), c.got.has_value()) << (got ? "" : got.error().display());
    // The result has two layers: the call succeeded, and a share may or may not be inside. A 404
    // gives a success holding an empty optional.
    if (got) EXPECT_EQ(got->has_value(), *c.got);
    else EXPECT_EQ(got.error().display(), c.got.error());
  }
}

TEST_F(CutBodies, AProviderSettingsCallGoesByTheStatusAndNeverTakesACutBodyForEmpty) {
  // Even the 200 is an error here. An answer that is truly empty, such as a 204, gives null, and a
  // cut one must not be mistaken for it.
  const Outcome cases[] = {
      {200, "network: parse llm settings: request or response body error: "},
      {404, "not_found"},
      {500, "http_500: "},
      {503, "kill_switched"},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.status);
    server.reply("GET", "/backend/v1/me/llm", cut(c.status));
    auto got = api_request(env, "GET", "/me/llm", std::nullopt);
    ASSERT_FALSE(got.has_value()) << got->dump();
    // Only the start is compared, because the text after it gives the details of the read failure.
    EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
  }
}

TEST_F(CutBodies, AHydrationGoesByTheStatusAndStoresNothingOfACutBody) {
  const Outcome cases[] = {
      {200, "get_meeting_transcript: network: parse transcript: request or response body error: "},
      {404, "get_meeting_transcript: not_found"},
      {500, "get_meeting_transcript: http_500: "},
      {503, "get_meeting_transcript: kill_switched"},
  };
  std::atomic<std::uint64_t> generation{0};
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 1, 'done')");
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.status);
    // "[]" would be a valid empty transcript, so accepting the cut body would let the hydration go
    // on to the summary. The prefix of each expected error shows that it stopped at the
    // transcript.
    server.reply("GET", "/backend/v1/meetings/m1/transcript", cut(c.status, "[]"));
    auto done = hydrate_meeting_from_backend(*pool, backend, AccountGuard(generation), "m1");
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
  }

  // A 404 for the summary is its absence, whatever became of the body.
  server.reply("GET", "/backend/v1/meetings/m1/transcript", FakeReply{200, "[]"});
  server.reply("GET", "/backend/v1/meetings/m1/summary", cut(404));
  server.reply("GET", "/backend/v1/meetings/m1/action-items", FakeReply{200, "[]"});
  auto done = hydrate_meeting_from_backend(*pool, backend, AccountGuard(generation), "m1");
  EXPECT_TRUE(done.has_value()) << done.error();
  // The count covers the whole test: the last pass went on past the missing summary, and the four
  // failed passes before it never got as far as the action items.
  EXPECT_EQ(server.requests("GET", "/backend/v1/meetings/m1/action-items").size(), 1u);
}

}  // namespace
}  // namespace orvane::sync
