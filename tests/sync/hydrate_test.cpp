/*
 * Hydrates single meetings from a scripted backend into the local database, and checks the
 * returned error, the stored rows and the paths that were asked. The fixture signs in, inserts
 * meeting m1 and gives its three routes good answers; a test then swaps in the answer it is about
 * and calls hydrate(). Transcript, summary and action items are asked for in that order, so the
 * list of asked paths also shows where a call stopped.
 */
#include "sync/hydrate.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "sync/sync_fixture.h"

namespace orvane::sync {
namespace {

using namespace std::chrono_literals;
using fakes::FakeReply;

// The second line has no speaker, which has to become NULL in the table; both name dev-r, so a
// stored row that took another device would show.
const std::string kTranscript =
    R"([{"id":"x1","start_ms":0,"end_ms":900,"text":"hello","speaker":"mic","device_id":"dev-r","client_updated_at":3},)"
    R"({"id":"x2","start_ms":900,"end_ms":1800,"text":"there","device_id":"dev-r","client_updated_at":3}])";
const std::string kSummary =
    R"({"id":"s","summary_text":"sum","model_used":"gpt","generated_at":1,"device_id":"dev-r","client_updated_at":4})";
const std::string kItems =
    R"([{"id":"a","text":"do it","owner":null,"done":true,"device_id":"dev-r","client_updated_at":5},)"
    R"({"id":"b","text":"later","owner":"Ana","done":false,"device_id":"dev-r","client_updated_at":5}])";

struct Hydrate : test::SyncFixture, ::testing::Test {
  Hydrate() {
    sign_in();
    exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 1, 'done')");
    answer("m1", {200, kTranscript}, {200, kSummary}, {200, kItems});
  }
  // The path takes path_id as it is given, so an identifier that needs escaping must be passed in
  // its percent-encoded form.
  void answer(const std::string& path_id, FakeReply transcript, FakeReply summary, FakeReply items) {
    const std::string base = "/backend/v1/meetings/" + path_id;
    server.reply("GET", base + "/transcript", std::move(transcript));
    server.reply("GET", base + "/summary", std::move(summary));
    server.reply("GET", base + "/action-items", std::move(items));
  }
  // The guard is built anew for each call from the current generation, so a change counts as a
  // sign-out when it comes while the call runs.
  std::expected<void, std::string> hydrate(const std::string& id = "m1") {
    return hydrate_meeting_from_backend(*pool, backend, AccountGuard(generation), id);
  }
  // Gives the last path segment of all requests so far, oldest first:
  // /backend/v1/meetings/m1/summary becomes summary. The list is not cleared between rounds, so a
  // later round has to skip the entries of the earlier ones.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    for (const auto& r : server.requests()) paths.push_back(r.path.substr(r.path.rfind('/') + 1));
    return paths;
  }
  std::atomic<std::uint64_t> generation{0};
};

TEST_F(Hydrate, FillsTranscriptSummaryAndActionItemsWithoutQueuingAnything) {
  ASSERT_TRUE(hydrate().has_value());
  // The answer says nothing of is_final or filtered, so this also shows that fetched lines land as
  // final and unfiltered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = 'm1' AND is_final = 1 AND filtered = 0 "
                  "AND device_id = 'dev-r'"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks WHERE text = 'there' AND speaker IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE summary_text = 'sum' AND model_used = 'gpt'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE text = 'do it' AND done = 1 AND owner IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE text = 'later' AND done = 0 AND owner = 'Ana'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);

  // Everything is there now: a second call asks nothing.
  const auto before = server.requests().size();
  ASSERT_TRUE(hydrate().has_value());
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 2);
}

// A summary that cannot be fetched is reported (the page would say there is none), after
// the action items were fetched.
TEST_F(Hydrate, EachKindIsFetchedOnlyWhenMissingAndTheTranscriptAndSummaryCanFail) {
  // A transcript that fails ends the call at once, with nothing else asked. A summary error is
  // held until the action items were asked for: with 503 and 500 together, the summary's comes
  // back. Failing items are no error, nor is a summary that is missing (404) or has no model; the
  // table then just stays without the row.
  struct Case {
    const char* name;
    bool local_transcript;
    FakeReply transcript, summary, items;
    std::optional<std::string> error;  // prefix
    std::vector<std::string> asked;
    std::int64_t summaries, items_stored;
  } cases[] = {
      {"local transcript", true, {200, kTranscript}, {200, kSummary}, {200, kItems}, std::nullopt,
       {"summary", "action-items"}, 1, 2},
      {"transcript 404", false, {404, ""}, {200, kSummary}, {200, kItems}, "get_meeting_transcript: not_found",
       {"transcript"}, 0, 0},
      {"transcript object", false, {200, "{}"}, {200, kSummary}, {200, kItems},
       "get_meeting_transcript: network: parse transcript: ", {"transcript"}, 0, 0},
      {"summary 404", false, {200, "[]"}, {404, ""}, {200, kItems}, std::nullopt,
       {"transcript", "summary", "action-items"}, 0, 2},
      {"summary without model", false, {200, "[]"}, {200, R"({"id":"s","summary_text":"x","generated_at":1,)"
       R"("device_id":"d","client_updated_at":1})"}, {200, kItems}, std::nullopt,
       {"transcript", "summary", "action-items"}, 0, 2},
      {"summary 500", true, {200, kTranscript}, {500, "x"}, {200, kItems}, "get_remote_summary: http_500: x",
       {"summary", "action-items"}, 0, 2},
      {"summary 503 and items 500", false, {200, "[]"}, {503, ""}, {500, "x"}, "get_remote_summary: kill_switched",
       {"transcript", "summary", "action-items"}, 0, 0},
      {"items 500", false, {200, "[]"}, {200, kSummary}, {500, "x"}, std::nullopt,
       {"transcript", "summary", "action-items"}, 1, 0},
  };
  // Gives every case a meeting of its own, c1, c2 and so on, so rows of an earlier case neither
  // hide a fetch nor enter the counts.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    exec("INSERT INTO meetings (id, started_at, status) VALUES ('" + id + "', 1, 'done')");
    if (c.local_transcript) {
      exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('" + id + "', 'local', 0, 1)");
    }
    answer(id, c.transcript, c.summary, c.items);
    // The first case asks two paths, so the second starts with before at 2 and compares from index
    // 2 on.
    const auto before = server.requests().size();
    auto done = hydrate(id);
    if (c.error) {
      ASSERT_FALSE(done.has_value());
      EXPECT_TRUE(done.error().starts_with(*c.error)) << done.error();
    } else {
      EXPECT_TRUE(done.has_value()) << done.error();
    }
    auto paths = asked();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()), c.asked);
    EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = '" + id + "'"), c.summaries);
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_items WHERE meeting_id = '" + id + "'"), c.items_stored);
  }
}

// Sent raw, this id would leave its segment and turn c=1 into a query. No meetings row is inserted
// for it, so the answers are empty or 404 and leave nothing to store.
TEST_F(Hydrate, AnIdentifierStaysInsideItsOnePathSegment) {
  const std::string id = "a/../b?c=1";
  answer("a%2F..%2Fb%3Fc%3D1", {200, "[]"}, {404, ""}, {200, "[]"});
  ASSERT_TRUE(hydrate(id).has_value());
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].path, "/backend/v1/meetings/a%2F..%2Fb%3Fc%3D1/transcript");
  EXPECT_EQ(server.requests()[0].query, "");
}

// The trigger lets the first line, hello, go in and refuses the second, so a count of 0 means that
// the first was rolled back too.
TEST_F(Hydrate, ATranscriptThatCannotBeStoredLeavesNoPartAndIsTheError) {
  exec("CREATE TRIGGER no_second BEFORE INSERT ON transcript_chunks WHEN NEW.text = 'there' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto done = hydrate();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "error returned from database: (code: 1811) disk says no");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
  EXPECT_EQ(asked(), std::vector<std::string>{"transcript"});
}

TEST_F(Hydrate, TwoHydrationsAtOnceStoreEachKindOnce) {
  // Both calls are let through only once both have asked for the transcript, so both
  // have counted no rows before either stores.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Waiting on cv releases m, so the other request's handler can come in and raise arrived to 2.
  // Should the second request not come, the 10 s limit ends the wait and the test fails at its
  // check of arrived instead of hanging.
  server.on("GET", "/backend/v1/meetings/m1/transcript", [&](const fakes::RecordedRequest&) {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return arrived >= 2; });
    return FakeReply{200, kTranscript};
  });
  // launch::async forces a thread of its own. A deferred call would start at other.get(), after
  // the first had finished, and the two would not overlap.
  auto other = std::async(std::launch::async, [this] { return hydrate(); });
  auto mine = hydrate();
  auto theirs = other.get();
  ASSERT_TRUE(mine.has_value()) << mine.error();
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_EQ(arrived, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 2);
}

// Percent-encoding leaves dots as they are, so . and .. could still be read as path steps, and an
// empty id would leave an empty segment; escaping cannot help these three.
TEST_F(Hydrate, AnEmptyOrDotIdentifierIsRefusedBeforeAnyRequest) {
  for (const std::string id : {"", ".", ".."}) {
    SCOPED_TRACE("'" + id + "'");
    auto done = hydrate(id);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "invalid meeting id: \"" + id + "\"");
  }
  EXPECT_TRUE(server.requests().empty());
}

// The rows another hydration stored while this one fetched are not this one's: it stores
// nothing and says nothing of having stored them.
TEST_F(Hydrate, TheHydratedLinesAreWrittenOnlyForRowsThisCallStored) {
  // Makes a handler that runs sql before it answers: the foreign row appears after this call found
  // none and before it stores. sql and reply are captured by value because the handler runs after
  // store_first has returned.
  auto store_first = [this](const std::string& sql, FakeReply reply) {
    return [this, sql, reply](const fakes::RecordedRequest&) {
      exec(sql);
      return reply;
    };
  };
  server.on("GET", "/backend/v1/meetings/m1/transcript",
            store_first("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('m1', 'x', 0, 1)",
                        FakeReply{200, kTranscript}));
  server.on("GET", "/backend/v1/meetings/m1/action-items",
            store_first("INSERT INTO action_items (meeting_id, text) VALUES ('m1', 'theirs')", FakeReply{200, kItems}));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(hydrate().has_value());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("[pull] hydrated"), std::string::npos) << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_items"), 1);
}

// The generation moves while the transcript is on its way, so the account must be checked between
// the answer and the write; a check at the start alone would pass.
TEST_F(Hydrate, ASignOutMeanwhileStoresNothingOfThePreviousAccount) {
  server.on("GET", "/backend/v1/meetings/m1/transcript", [this](const fakes::RecordedRequest&) {
    generation.fetch_add(1);
    return FakeReply{200, kTranscript};
  });
  auto done = hydrate();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "account_changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
}

}  // namespace
}  // namespace orvane::sync
