/*
 * Pulls a whole library into the local database: folders first, then meetings page by page along
 * the server's cursor, then templates, with progress events on the way. The pull_progress row
 * remembers the cursor, the account and whether the pull finished, which decides where the next
 * run starts. The first tests call the pull directly and compare requests, rows and events. The
 * later ones run the retrying form on a thread of its own, with a clock that the test moves and a
 * tracker through which the thread reports its waits.
 */
#include "sync/pull.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/write.h"
#include "sync/sync_fixture.h"

namespace orvane::sync {
namespace {

using fakes::FakeReply;

// The language is sent although the tests expect NULL once the meeting is stored. Without
// with_start the meeting lacks started_at; such a one is counted but not written.
std::string meeting_json(const std::string& id, bool with_start = true) {
  json::Value m = json::Value::object();
  m["id"] = id;
  m["title"] = "T " + id;
  if (with_start) m["started_at"] = 100;
  m["device_id"] = "dev-remote";
  m["client_updated_at"] = 5;
  m["language"] = "pt";
  return json::write_value(m);
}

// page(50, 2, ...) holds m50 and m51, so from has to step past the ids of the page before. No
// cursor leaves next_cursor out, while an empty one writes it as "", which is still a cursor to
// follow. The cursor goes in unescaped and must not hold quotes or backslashes.
std::string page(int from, int n, std::optional<std::string> cursor) {
  std::string body = R"({"meetings":[)";
  for (int i = 0; i < n; ++i) body += (i ? "," : "") + meeting_json("m" + std::to_string(from + i));
  body += "]";
  if (cursor) body += R"(,"next_cursor":")" + *cursor + "\"";
  return body + "}";
}

struct Pull : test::SyncFixture, ::testing::Test {
  // Empty lists cause no progress event, which lets a test about meetings expect the meeting
  // events alone.
  Pull() {
    sign_in();
    server.reply("GET", "/backend/v1/folders", FakeReply{200, R"({"folders":[]})"});
    server.reply("GET", "/backend/v1/templates", FakeReply{200, R"({"templates":[]})"});
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(e);
    return out;
  }
  std::vector<std::string> emitted;
  // Has to stay above penv: members are initialised in order of declaration, and penv's guard is
  // made from this one.
  std::atomic<std::uint64_t> generation{0};
  // The callback expects SyncProgress alone: std::get throws on any other kind of event. uid is
  // the account that an unfinished record in pull_progress must name for its cursor to be used.
  PullEnv penv{pool, backend,
               [this](const records::CaptureEvent& e) {
                 emitted.push_back(std::get<records::CaptureEvent::SyncProgress>(e.payload).last_table);
               },
               AccountGuard(generation), "uid"};
};

TEST_F(Pull, FollowsTheCursorPageByPageAndWritesMeetingsAsDone) {
  // Pages are told apart by the cursor they were asked with.
  server.on("GET", "/backend/v1/meetings", [](const fakes::RecordedRequest& r) {
    // Three requests get a page: one without a cursor, one whose cursor needs escaping, and one
    // with an empty cursor, which must be sent back and not taken for the end.
    auto cursor = r.query_param("cursor");
    if (!cursor) return FakeReply{200, page(0, 50, "c/1 &x")};
    if (*cursor == "c/1 &x") return FakeReply{200, page(50, 50, "")};
    if (cursor->empty()) return FakeReply{200, page(100, 7, std::nullopt)};
    return FakeReply{500, "unexpected cursor"};
  });
  auto n = hydrate_fresh_device(penv);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 107u);
  auto pages = server.requests("GET", "/backend/v1/meetings");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "limit=50");
  // The slash, the space and the ampersand become %2F, %20 and %26; a raw & would split the cursor
  // into two parameters.
  EXPECT_EQ(pages[1].query, "limit=50&cursor=c%2F1%20%26x");
  EXPECT_EQ(pages[2].query, "limit=50&cursor=");
  // The numbers are running totals, 50, 50 + 50, then 100 + 7, and not page sizes.
  EXPECT_EQ(progress(), (std::vector<std::string>{"pull-meetings-50", "pull-meetings-100", "pull-meetings-107",
                                                  "pulled-107-meetings"}));
  // The answer carries no status, so done is set by the pull, and the language pt that it does
  // carry is not stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE status = 'done' AND device_id = 'dev-remote' "
                  "AND language IS NULL AND started_at = 100"),
            107);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue"), 0);
  EXPECT_EQ(server.requests("GET", "/backend/v1/templates").size(), 1u);
}

TEST_F(Pull, ExistingMeetingsStayAndRowsWithoutStartCountButAreNotStored) {
  exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m0', 'local', 1, 'recording')");
  server.reply("GET", "/backend/v1/meetings",
               FakeReply{200, R"({"meetings":[)" + meeting_json("m0") + "," + meeting_json("m1", false) + "]}"});
  auto n = hydrate_fresh_device(penv);
  ASSERT_TRUE(n.has_value()) << n.error();
  // Counts what the server sent, not what was written: m0 was already there and m1 has no start.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE title = 'local' AND status = 'recording'"), 1);
}

TEST_F(Pull, APageThatFailsEndsThePullAndKeepsWhatCameBefore) {
  // The second page goes wrong in three ways: a refusal, an answer with no meetings list, and a
  // page whose next_cursor is the very c1 it was asked with, which would otherwise be followed for
  // ever.
  struct Case {
    FakeReply second;
    std::string error;
  } cases[] = {
      {{503, ""}, "get_meetings_page: kill_switched"},
      {{200, R"({"next_cursor":"x"})"}, "get_meetings_page: network: parse meetings page: "},
      {{200, page(50, 1, "c1")}, "get_meetings_page: repeated cursor c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    exec("DELETE FROM meetings");
    exec("DELETE FROM pull_progress");  // each case is a pull of its own from the first page
    emitted.clear();
    server.script("GET", "/backend/v1/meetings", {FakeReply{200, page(0, 3, "c1")}, c.second});
    const auto templates_before = server.requests("GET", "/backend/v1/templates").size();
    auto n = hydrate_fresh_device(penv);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().starts_with(c.error)) << n.error();
    EXPECT_GE(count("SELECT COUNT(*) FROM meetings"), 3);
    EXPECT_EQ(server.requests("GET", "/backend/v1/templates").size(), templates_before);
    // The page with the repeated cursor is itself readable, and it is reported before the pull
    // stops, hence two events. Its one meeting comes on top of the first three, which is why the
    // row count above is checked as at least 3.
    EXPECT_EQ(emitted.size(), c.error.find("repeated") != std::string::npos ? 2u : 1u);
  }
}

// A pull cut short goes on, at its next run, from the first page it did not store, and
// a finished pull starts again from the first page.
TEST_F(Pull, APullCutShortGoesOnFromThePageItStoppedAt) {
  server.on("GET", "/backend/v1/meetings", [this](const fakes::RecordedRequest& r) {
    // The log already holds the request being answered, so size 2 means the first request with c1;
    // the next one finds size 3 and gets its page.
    const auto cursor = r.query_param("cursor");
    if (!cursor) return FakeReply{200, page(0, 50, "c1")};
    // The second page fails the first time it is asked for.
    if (server.requests("GET", "/backend/v1/meetings").size() == 2) return FakeReply{503, ""};
    return FakeReply{200, page(50, 20, std::nullopt)};
  });
  auto cut = hydrate_fresh_device(penv);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "get_meetings_page: kill_switched");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 50);

  testing::internal::CaptureStderr();
  auto rest = hydrate_fresh_device(penv);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rest.has_value()) << rest.error();
  // Counts this run alone; the 50 meetings of the cut run are in the table but not in the number.
  EXPECT_EQ(*rest, 20u);
  EXPECT_NE(log.find("[pull] resuming an unfinished pull at cursor c1"), std::string::npos) << log;
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 70);
  std::vector<std::string> cursors;
  for (const auto& r : server.requests("GET", "/backend/v1/meetings")) cursors.push_back(r.query_param("cursor").value_or("-"));
  // The page that failed is asked for again with c1, and the first page is not.
  EXPECT_EQ(cursors, (std::vector<std::string>{"-", "c1", "c1"}));
  EXPECT_EQ(server.requests("GET", "/backend/v1/templates").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pull_progress WHERE finished = 1"), 1);

  ASSERT_TRUE(hydrate_fresh_device(penv).has_value());
  // Index 3 is the fourth request, the first of the third run. The finished record is still there
  // but no longer gives a cursor.
  EXPECT_EQ(server.requests("GET", "/backend/v1/meetings")[3].query_param("cursor"), std::nullopt);
}

// Each step that stored rows says so, so that the open lists read again: folders before
// the first page, templates before the end; a page that fails still leaves the folders'
// report behind it.
TEST_F(Pull, ReportsTheFoldersAndTemplatesItStored) {
  server.reply("GET", "/backend/v1/folders",
               FakeReply{200, R"({"folders":[{"id":"f1","name":"Sales","client_updated_at":3},)"
                              R"({"id":"f2","name":"Ops","client_updated_at":3}]})"});
  server.reply("GET", "/backend/v1/templates",
               FakeReply{200, R"({"templates":[{"id":"t1","title":"Weekly","visibility":"private","client_updated_at":4}]})"});
  server.script("GET", "/backend/v1/meetings", {FakeReply{200, page(0, 2, std::nullopt)}, FakeReply{503, ""}});
  ASSERT_TRUE(hydrate_fresh_device(penv).has_value());
  EXPECT_EQ(progress(), (std::vector<std::string>{"pull-folders-2", "pull-meetings-2", "pull-templates-1",
                                                  "pulled-2-meetings"}));

  emitted.clear();
  ASSERT_FALSE(hydrate_fresh_device(penv).has_value());
  // The same two folders are reported again though neither is newer, since the number is that of
  // the folders received.
  EXPECT_EQ(progress(), (std::vector<std::string>{"pull-folders-2"}));
}

// An unfinished pull goes on from its cursor only for the account it was begun for: the
// cursor of another account's pull, or of one whose account is not known, points into
// other meetings, and the pull of the signed-in account starts from the first page.
TEST_F(Pull, APullGoesOnFromACursorOnlyOfItsOwnAccount) {
  server.on("GET", "/backend/v1/meetings", [](const fakes::RecordedRequest& r) {
    return FakeReply{200, page(r.query_param("cursor") ? 10 : 0, 2, std::nullopt)};
  });
  struct Case {
    const char* name;
    const char* user;  // of the unfinished record at cursor c1, or none
    std::string first_cursor;
  } cases[] = {
      {"of this account", "uid", "c1"},
      {"of no known account", nullptr, "-"},
      {"of another account", "uid-other", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM pull_progress");
    exec("INSERT INTO pull_progress (id, cursor, finished) VALUES (1, 'c1', 0)");
    // Without a user the record stays as inserted, with no account named, and its cursor must be
    // ignored like a stranger's.
    if (c.user) exec(std::string("UPDATE pull_progress SET user_id = '") + c.user + "'");
    const std::size_t before = server.requests("GET", "/backend/v1/meetings").size();
    ASSERT_TRUE(hydrate_fresh_device(penv).has_value());
    const auto pages = server.requests("GET", "/backend/v1/meetings");
    ASSERT_EQ(pages.size(), before + 1);
    EXPECT_EQ(pages[before].query_param("cursor").value_or("-"), c.first_cursor);
    // Whatever account the record named before, it now belongs to uid and is finished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pull_progress WHERE user_id = 'uid' AND finished = 1"), 1);
  }
}

TEST_F(Pull, WithoutASessionFoldersFailQuietlyAndTheFirstPageEndsThePull) {
  ASSERT_TRUE(auth::delete_session_file(session).has_value());
  auto n = hydrate_fresh_device(penv);
  ASSERT_FALSE(n.has_value());
  // The folder step fails first, but the pull goes on past it, so the error is that of the first
  // page. Called alone, the step does return its error, spelled with a capital U.
  EXPECT_EQ(n.error(), "get_meetings_page: unauthenticated");
  EXPECT_EQ(hydrate_folders(penv, kPullDevice).error(), "get_folders: Unauthenticated");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Pull, FoldersAndTemplatesTakeTheNewerVersionAndReviveDeletedRows) {
  // The row same has the server's version number, 10; older is one behind the server's 11; null
  // has no number and gives way even to a 1. The first two are marked deleted, so an update that
  // does or does not clear the mark can be seen.
  exec("INSERT INTO folders (id, name, position, device_id, client_updated_at, deleted_at) VALUES "
       "('same', 'local', 1, 'dev-1', 10, 99), ('older', 'local', 1, 'dev-1', 10, 99), "
       "('null', 'local', 1, 'dev-1', NULL, NULL)");
  exec("INSERT INTO note_templates (id, title, visibility, device_id, client_updated_at, deleted_at) VALUES "
       "('t-old', 'local', 'private', 'dev-1', 10, 5), ('t-new', 'local', 'private', 'dev-1', 10, 5)");
  server.reply("GET", "/backend/v1/folders",
               FakeReply{200, R"({"folders":[{"id":"same","name":"remote","client_updated_at":10},)"
                              R"({"id":"older","name":"remote","position":4,"client_updated_at":11},)"
                              R"({"id":"null","name":"remote","client_updated_at":1},)"
                              R"({"id":"new","name":"fresh","position":2,"client_updated_at":7}]})"});
  server.reply("GET", "/backend/v1/templates",
               FakeReply{200, R"({"templates":[{"id":"t-old","title":"remote","visibility":"team","client_updated_at":9},)"
                              R"({"id":"t-new","title":"remote","sections_json":"[]","visibility":"team","client_updated_at":11},)"
                              R"({"id":"t-add","title":"added","visibility":"private","client_updated_at":3}]})"});
  EXPECT_EQ(hydrate_folders(penv, kPullDevice).value_or(0), 4u);
  EXPECT_EQ(hydrate_templates(penv, kPullDevice).value_or(0), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'same' AND name = 'local' AND deleted_at = 99"), 1);
  // A row that is replaced keeps its own device_id, dev-1, while a new row gets pull_device, since
  // the answer carries no device for folders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'older' AND name = 'remote' AND position = 4 "
                  "AND deleted_at IS NULL AND device_id = 'dev-1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'null' AND name = 'remote'"), 1);
  // No creation time is sent, so created_at takes the answer's client_updated_at, 7.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'new' AND device_id = 'pull_device' AND created_at = 7"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates WHERE id = 't-old' AND title = 'local' AND deleted_at = 5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates WHERE id = 't-new' AND title = 'remote' AND "
                  "sections_json = '[]' AND deleted_at IS NULL AND device_id = 'dev-1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM note_templates WHERE id = 't-add' AND device_id = 'pull_device'"), 1);
}

TEST_F(Pull, AFolderTheTableRefusesStopsTheStepAndKeepsTheRowsBefore) {
  // The folders are written in the order sent: a goes in, bad is refused and c is not stored. The
  // count of 1 shows that a stays, so the refusal does not undo the rows before it.
  exec("CREATE TRIGGER no_bad BEFORE INSERT ON folders WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  server.reply("GET", "/backend/v1/folders",
               FakeReply{200, R"({"folders":[{"id":"a","name":"A","client_updated_at":1},)"
                              R"({"id":"bad","name":"B","client_updated_at":1},{"id":"c","name":"C","client_updated_at":1}]})"});
  auto k = hydrate_folders(penv, kPullDevice);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error(), "upsert local folder bad: error returned from database: (code: 1811) refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
}

TEST_F(Pull, ASignOutDuringThePullStopsItBeforeTheNextPageIsWritten) {
  server.on("GET", "/backend/v1/meetings", [this](const fakes::RecordedRequest& r) {
    if (!r.query_param("cursor")) return FakeReply{200, page(0, 2, "c1")};
    generation.fetch_add(1);  // the user signs out while the second page is on its way
    return FakeReply{200, page(2, 2, std::nullopt)};
  });
  auto n = hydrate_fresh_device(penv);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "account_changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 2);
  EXPECT_TRUE(server.requests("GET", "/backend/v1/templates").empty());
}

// The pull tried again after a failure, on the fixture's manual clock: a thread runs it,
// and the test moves the clock once the pull waits on it.
struct PullRetried : Pull {
  state::PullTracker tracker;
  // The pull listens to this source, not to the stop token the jthread has of its own.
  std::stop_source stop;
  // Written by the runner thread, so it may be read after finish(), whose join makes the write
  // visible.
  std::optional<std::expected<std::uint64_t, std::string>> result;
  // Declared last, so it is destroyed first and joins before the members its thread uses go away.
  std::jthread runner;

  void start() {
    runner = std::jthread([this] { result = pull_until_done(penv, PullRetry{clock, tracker, stop.get_token()}); });
  }
  // Waits until the pull reports a wait that is still ahead on the clock and sleeps in it,
  // and answers its report.
  state::PullStatus waiting() {
    // Measured on the real clock, as the manual one stands still while the test waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<state::PullStatus> status;
    // A report is passed over when it has no error or when its retry_at is not ahead of the clock.
    // The second matters after clock.advance: the old report, due at just that moment, may still
    // be readable until the pull has failed again, and taking it would compare the wrong wait.
    while (!(status = tracker.read(generation.load())) || !status->error || status->retry_at <= clock.now_unix_ms()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the pull never waited";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The report can come before the sleep, so the test must not move the clock until the thread
    // really sleeps on it.
    EXPECT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30))) << "the pull never slept";
    return *status;
  }
  void finish() {
    if (runner.joinable()) runner.join();
  }
  std::size_t pages_asked() { return server.requests("GET", "/backend/v1/meetings").size(); }
};

// Every way a first pull fails is told, with its reason, and tried again 2 s later; the
// second try takes the whole library over.
TEST_F(PullRetried, AFailedPullIsToldAndTriedAgainUntilItCompletes) {
  const std::string portal = "<!DOCTYPE html><html><body>Hotel Wi-Fi login</body></html>";
  struct Case {
    const char* name;
    FakeReply failure;      // the meeting page's answer during the failure
    const char* full_disk;  // SQL that makes the writes fail, none: they work
    const char* error;      // how the report's reason begins
  } cases[] = {
      {"a dropped connection", {200, page(0, 3, std::nullopt), "application/json", {}, true}, nullptr,
       "get_meetings_page: network: "},
      {"a portal's page", {200, portal, "text/html"}, nullptr,
       "get_meetings_page: network: not_backend_answer: 200 text/html"},
      {"an unreadable meeting", {200, R"({"meetings":[{"id":7}]})"}, nullptr,
       "get_meetings_page: network: parse meetings page: "},
      {"a server error", {500, "down"}, nullptr, "get_meetings_page: http_500: down"},
      {"a full disk", {200, page(0, 3, std::nullopt)},
       "CREATE TRIGGER full BEFORE INSERT ON meetings BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END",
       "error returned from database: (code: 1811) database or disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meetings");
    exec("DELETE FROM pull_progress");
    emitted.clear();
    server.script("GET", "/backend/v1/meetings", {c.failure, FakeReply{200, page(0, 3, std::nullopt)}});
    if (c.full_disk) exec(c.full_disk);
    const std::size_t before = pages_asked();
    start();
    const state::PullStatus status = waiting();
    EXPECT_TRUE(status.error.value_or("").starts_with(c.error)) << status.error.value_or("(none)");
    EXPECT_EQ(status.retry_at, clock.now_unix_ms() + 2000);
    EXPECT_EQ(pages_asked(), before + 1);
    // Nothing of the failed page was kept, so the 3 meetings counted further down are the work of
    // the second try.
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);

    // Dropped before the clock moves, because the second try begins as soon as it does.
    if (c.full_disk) exec("DROP TRIGGER full");
    clock.advance(std::chrono::seconds(2));
    finish();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ(**result, 3u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 3);
    EXPECT_EQ(count("SELECT finished FROM pull_progress"), 1);
    EXPECT_EQ(emitted.back(), "pulled-3-meetings");
    EXPECT_FALSE(tracker.read(0).has_value()) << "a pull that completed is still reported";
  }
}

// The wait doubles with each failure, and a try-now ends it at once, with no time passed.
TEST_F(PullRetried, TheWaitGrowsAndATryNowCutsItShort) {
  EXPECT_FALSE(tracker.try_now()) << "nothing waits yet";
  server.script("GET", "/backend/v1/meetings",
                {FakeReply{500, "down"}, FakeReply{500, "down"}, FakeReply{500, "down"},
                 FakeReply{200, page(0, 2, std::nullopt)}});
  start();
  // The clock is moved by exactly the wait that was reported, so the second report must lie 4000
  // ms after the new time, not after the start.
  for (const std::int64_t wait : {2000, 4000}) {
    EXPECT_EQ(waiting().retry_at, clock.now_unix_ms() + wait);
    clock.advance(std::chrono::milliseconds(wait));
  }
  EXPECT_EQ(waiting().retry_at, clock.now_unix_ms() + 8000);
  // Answers true because there is a wait to cut short. The clock is still 8000 ms before its end,
  // so it is this call that lets the fourth request go out.
  EXPECT_TRUE(tracker.try_now());
  finish();
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_EQ(pages_asked(), 4u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 2);
}

// A sign-out while the pull waits, or the end of the process, ends it with no further
// request; the next sign-in's pull takes over.
TEST_F(PullRetried, ASignOutOrTheProcessEndEndsTheWaitingPull) {
  for (const bool sign_out : {true, false}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "process end");
    server.reply("GET", "/backend/v1/meetings", FakeReply{500, "down"});
    const std::size_t before = pages_asked();
    start();
    (void)waiting();
    if (sign_out) {
      generation.fetch_add(1);
      // Moving the clock to retry_at wakes the pull, which then finds the new generation and gives
      // up; the stop request below ends the wait with the clock standing.
      clock.advance(std::chrono::seconds(2));
    } else {
      stop.request_stop();
    }
    finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(pages_asked(), before + 1);
    EXPECT_FALSE(tracker.read(0).has_value());
    // Made anew for the next round: a stopped source stays stopped, and a guard from before the
    // sign-out would end the pull before it waits.
    stop = std::stop_source();
    penv.guard = AccountGuard(generation);
  }
}

}  // namespace
}  // namespace orvane::sync
