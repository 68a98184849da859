// The library's read commands through the dispatcher on a real database: paging bounds,
// the folder filter, the per-meeting reads, the participants' "themName" and the search.
#include "commands/history.h"

#include <string>
#include <vector>

#include "commands/library_fixture.h"

namespace orvane::commands {
namespace {

using json::Value;

// These tests write rows straight into the tables with SQL, then read them back through the
// registered commands, so a failure points at the reading side and not at an editing command. `ok`
// is used where a parsed answer is enough, such as a page's size or its ids. `call` is used where
// the exact reply text matters, since comparing text also pins the key order and the explicit
// nulls. `add_meetings` fills the table in bulk for the paging test, and `ids` reduces a list to
// its ids in reply order.
class HistoryTest : public test::LibraryTest {
 protected:
  // `n` meetings m0..m{n-1}, m{i} started at i, every third in folder 'f1'.
  void add_meetings(int n) {
    // The recursion starts from a fixed row 0, so even n = 0 inserts m0. With n = 600 it gives m0
    // to m599, and x = 0, 3, ..., 597 puts 200 of them in 'f1'. The CASE has no ELSE, so the
    // others get a NULL folder.
    exec("WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x + 1 < " + std::to_string(n) +
         ") INSERT INTO meetings (id, started_at, status, folder_id) "
         "SELECT 'm' || x, x, 'done', CASE WHEN x % 3 = 0 THEN 'f1' END FROM i");
  }
  std::vector<std::string> ids(const Value& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.at("id").get<std::string>());
    return out;
  }
};

// The limit defaults to 100 and is clamped to 1..500, so 0 and -5 both give one row and 501 gives
// 500. A negative offset counts as 0. Explicit nulls behave like absent arguments.
TEST_F(HistoryTest, ListPagingBounds) {
  add_meetings(600);
  struct Case {
    Value args;
    std::size_t size;
    // The id expected at the top of the page, null where the page is empty. The newest is m599, so
    // offset 10 starts at m589; within 'f1' the newest is m597, the highest multiple of 3 below
    // 600.
    const char* first;
  } cases[] = {
      {Value::object(), 100, "m599"},
      {{{"limit", nullptr}, {"offset", nullptr}, {"folderId", nullptr}}, 100, "m599"},
      {{{"limit", 0}}, 1, "m599"},
      {{{"limit", -5}}, 1, "m599"},
      {{{"limit", 1000}}, 500, "m599"},
      {{{"limit", 501}}, 500, "m599"},
      {{{"limit", 500}}, 500, "m599"},
      {{{"limit", 2}, {"offset", -3}}, 2, "m599"},
      {{{"limit", 2}, {"offset", 0}}, 2, "m599"},
      {{{"limit", 2}, {"offset", 10}}, 2, "m589"},
      {{{"limit", 10}, {"offset", 600}}, 0, nullptr},
      {{{"limit", INT64_MAX}, {"offset", INT64_MAX}}, 0, nullptr},
      {{{"folderId", "f1"}, {"limit", 500}}, 200, "m597"},
      {{{"folderId", ""}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    Value list = ok("list_meetings", c.args);
    ASSERT_TRUE(list.is_array()) << c.args.dump();
    EXPECT_EQ(list.size(), c.size) << c.args.dump();
    // The size check above does not end the test, so the guard keeps a wrongly empty page from
    // being indexed.
    if (c.first && !list.empty()) {
      EXPECT_EQ(list[0].at("id"), c.first) << c.args.dump();
    }
  }
  // Newest first throughout the page.
  auto page = ids(ok("list_meetings", {{"limit", 3}}));
  EXPECT_EQ(page, (std::vector<std::string>{"m599", "m598", "m597"}));

  // A folder id of the empty text lists only meetings stored with the empty text.
  exec("UPDATE meetings SET folder_id = '' WHERE id = 'm1'");
  EXPECT_EQ(ids(ok("list_meetings", {{"folderId", ""}})), std::vector<std::string>{"m1"});

  // Arguments of another JSON type are refused before the body runs.
  for (Value bad : {Value{{"limit", 1.5}}, Value{{"limit", "5"}}, Value{{"offset", true}}, Value{{"folderId", 3}}})
    EXPECT_FALSE(call("list_meetings", bad).has_value()) << bad.dump();
}

TEST_F(HistoryTest, ListItemsCarryEveryKey) {
  // Meeting 'a' fills each column and 'b' leaves the nullable ones NULL. The stored duration, 900,
  // differs on purpose from ended_at minus started_at, which is 1000, so the answer shows that the
  // column is read and not computed.
  exec("INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, notes, folder_id) VALUES "
       "('a', 'Weekly', 2000, 3000, 900, 'done', 'n', 'f'), ('b', NULL, 1000, NULL, NULL, 'recording', NULL, NULL)");
  // This row alone turns hasSummary true for 'a'; 'b' has none and reads false.
  exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('a', 'S', 'm')");
  EXPECT_EQ(call("list_meetings"),
            ipc::Reply(R"([{"id":"a","title":"Weekly","startedAt":2000,"endedAt":3000,"durationMs":900,"status":"done",)"
                       R"("hasSummary":true,"notes":"n","folderId":"f"},)"
                       R"({"id":"b","title":null,"startedAt":1000,"endedAt":null,"durationMs":null,)"
                       R"("status":"recording","hasSummary":false,"notes":null,"folderId":null}])"));
  EXPECT_EQ(call("get_meeting", {{"meetingId", "b"}}),
            ipc::Reply(R"({"id":"b","title":null,"startedAt":1000,"endedAt":null,"durationMs":null,)"
                       R"("status":"recording","hasSummary":false,"notes":null,"folderId":null})"));
  // An unknown id is a successful null, while a missing argument is an error.
  EXPECT_EQ(call("get_meeting", {{"meetingId", "nope"}}), ipc::Reply("null"));
  EXPECT_FALSE(call("get_meeting", Value::object()).has_value()) << "meetingId is required";
}

TEST_F(HistoryTest, PerMeetingReads) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('a', 1, 'done'), ('b', 2, 'done')");
  // The chunks go in out of order: the reply must sort by start_ms (0, then 500), drop the one
  // with filtered = 1, keep out the other meeting's, and name a NULL speaker "unknown".
  exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, filtered) VALUES "
       "('a', 'second', 500, 900, 'them', 0), ('a', 'hidden', 100, 200, 'you', 1), "
       "('a', 'first', 0, 400, NULL, 0), ('b', 'other', 0, 1, 'you', 0)");
  EXPECT_EQ(call("get_transcript_chunks", {{"meetingId", "a"}}),
            ipc::Reply(R"([{"text":"first","startMs":0,"speaker":"unknown"},{"text":"second","startMs":500,"speaker":"them"}])"));
  EXPECT_EQ(call("get_transcript_chunks", {{"meetingId", "nope"}}), ipc::Reply("[]"));

  // The quotes inside the text check that the summary comes back as an escaped JSON string and not
  // as raw text.
  exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('a', '# Sum \"q\"', 'm')");
  EXPECT_EQ(call("get_meeting_summary", {{"meetingId", "a"}}), ipc::Reply(R"("# Sum \"q\"")"));
  EXPECT_EQ(call("get_meeting_summary", {{"meetingId", "b"}}), ipc::Reply("null"));

  // The done value 2 must read as true just like 1, so the column may not be compared with 1. The
  // items come back in the order they were inserted.
  exec("INSERT INTO action_items (meeting_id, text, owner, due_date, done) VALUES "
       "('a', 'one', 'Ann', '2025-01-02', 0), ('a', 'two', NULL, NULL, 1), ('a', 'three', NULL, NULL, 2)");
  EXPECT_EQ(call("list_action_items", {{"meetingId", "a"}}),
            ipc::Reply(R"([{"text":"one","owner":"Ann","dueDate":"2025-01-02","done":false},)"
                       R"({"text":"two","owner":null,"dueDate":null,"done":true},)"
                       R"({"text":"three","owner":null,"dueDate":null,"done":true}])"));
  EXPECT_EQ(call("list_action_items", {{"meetingId", "b"}}), ipc::Reply("[]"));
}

// A name is given only when at least one participant is marked as self and exactly one is not. An
// absent or null "self" counts as not self. So A(self), B gives "B", two others give null, and B
// alone gives null because nobody is marked.
TEST_F(HistoryTest, ParticipantsAndThemName) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('a', 1, 'done')");
  struct Case {
    const char* stored;  // the participants column, SQL literal
    const char* them;    // JSON
  } cases[] = {
      {R"('[{"name":"A","self":true},{"name":"B","self":false}]')", R"("B")"},
      {R"('[{"name":"A","self":true},{"name":"B"}]')", R"("B")"},
      {R"('[{"name":"A","self":true},{"name":"B","self":null}]')", R"("B")"},
      {R"('[{"name":"A","self":true},{"name":"","self":false}]')", R"("")"},
      {R"('[{"name":"A","self":true},{"name":"B","self":false},{"name":"C","self":false}]')", "null"},
      {R"('[{"name":"B","self":false}]')", "null"},
      {R"('[{"name":"A","self":true}]')", "null"},
      {R"('[{"name":"A","self":true},{"name":"D","self":true},{"name":"B","self":false}]')", R"("B")"},
      {"'[]'", "null"},
      {"NULL", "null"},
  };
  for (const auto& c : cases) {
    // The literal is spliced in with its own quotes, which lets the same statement store an
    // unquoted NULL.
    exec(std::string("UPDATE meetings SET participants = ") + c.stored + " WHERE id = 'a'");
    Value view = ok("get_meeting_participants", {{"meetingId", "a"}});
    // Both sides are compared as parsed JSON, so a null and a string cannot be taken for each
    // other.
    EXPECT_EQ(view.at("themName"), json::parse_value(c.them).value()) << c.stored;
    ASSERT_TRUE(view.at("participants").is_array());
  }

  // Stored order and keys come back as stored: no "self" for a participant without it.
  exec(R"(UPDATE meetings SET participants = '[{"name":"Z"},{"name":"A","self":true}]' WHERE id = 'a')");
  EXPECT_EQ(call("get_meeting_participants", {{"meetingId", "a"}}),
            ipc::Reply(R"({"participants":[{"name":"Z"},{"name":"A","self":true}],"themName":"Z"})"));
  // Text that is no JSON, an object in place of the list, an entry without a name and entries that
  // are no objects each answer as an empty list, not as an error.
  for (const char* junk : {"'not json'", R"('{"name":"A"}')", R"('[{"self":true}]')", "'[1,2]'"}) {
    exec(std::string("UPDATE meetings SET participants = ") + junk + " WHERE id = 'a'");
    EXPECT_EQ(call("get_meeting_participants", {{"meetingId", "a"}}),
              ipc::Reply(R"({"participants":[],"themName":null})"))
        << junk;
  }
  EXPECT_EQ(call("get_meeting_participants", {{"meetingId", "nope"}}),
            ipc::Reply(R"({"participants":[],"themName":null})"));
}

TEST_F(HistoryTest, DatabaseFailuresAnswerTheirText) {
  // Without its table the query cannot be prepared, and SQLite's own message has to reach the
  // caller with its code.
  exec("DROP TABLE action_items");
  auto reply = call("list_action_items", {{"meetingId", "a"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "error returned from database: (code: 1) no such table: action_items");

  exec("INSERT INTO meetings (id, started_at, status) VALUES ('a', 1, 'done')");
  // SQLite keeps text that is no number as text even in an integer column, so the update succeeds
  // and the mismatch shows up only when a row is read.
  exec("UPDATE meetings SET started_at = 'soon' WHERE id = 'a'");
  reply = call("list_meetings");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("mismatched types")) << reply.error();
  // The title gives the search something to match. Without a hit the bad started_at would not be
  // read and the call would succeed.
  exec("UPDATE meetings SET title = 'x' WHERE id = 'a'");
  reply = call("search_meetings", {{"query", "x"}});
  ASSERT_FALSE(reply.has_value());
  // The search puts its command name before the text; list_meetings above does not.
  EXPECT_TRUE(reply.error().starts_with("search_meetings: mismatched types")) << reply.error();
}

// The words must stand next to each other in order, the last one as a prefix: "Budget review"
// finds 'Budget reviews 2025' but not 'Review of the budget'. A colon has to part words, as
// "projalpha" would match nothing, while * and quotes vanish without a gap, as "road map" would
// miss 'roadmap'. AND, NOT and brackets have no operator meaning.
TEST_F(HistoryTest, SearchCleansTheQueryIntoOnePrefixPhrase) {
  exec("INSERT INTO meetings (id, title, started_at, status) VALUES "
       "('budget', 'Budget reviews 2025', 1, 'done'), ('review', 'Review of the budget', 2, 'done'), "
       "('proj', 'proj alpha kickoff', 3, 'done'), ('road', 'roadmap', 4, 'done'), "
       "('notes', 'Standup', 5, 'done')");
  // Notes and transcript text are stored only to prove that the search does not look there; titles
  // and summaries are what it covers.
  exec("UPDATE meetings SET notes = 'secretword' WHERE id = 'notes'");
  exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('notes', 'spokenword', 0, 1)");
  exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('notes', 'we discussed hiring', 'm')");
  struct Case {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"  Budget review  ", {"budget"}},
      {"proj:alpha", {"proj"}},
      {"road*map", {"road"}},
      {"ro\"ad\"map", {"road"}},
      {"hiring", {"notes"}},
      {"secretword", {}},
      {"spokenword", {}},
      {"   ", {}},
      {"\" * : \"", {}},
      {"budget AND", {}},
      {"NOT budget", {}},
      {"(budget)", {"budget", "review"}},
  };
  for (const auto& c : cases) {
    Value found = ok("search_meetings", {{"query", c.query}});
    auto got = ids(found);
    // Both sides are sorted, so these cases fix which meetings are found and not their order.
    std::ranges::sort(got);
    auto want = c.found;
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << c.query;
  }

  // A meeting that is gone is never found, and takes no place in the page.
  exec("WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x + 1 < 150) "
       "INSERT INTO meetings (id, title, started_at, status) SELECT 'w' || x, 'weekly sync', x, 'done' FROM i");
  // With 150 matches the default page is 20. The lines below show the limit clamped to 1..100.
  EXPECT_EQ(ok("search_meetings", {{"query", "weekly sy"}}).size(), 20u);
  EXPECT_EQ(ok("search_meetings", {{"query", "weekly"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("search_meetings", {{"query", "weekly"}, {"limit", -1}}).size(), 1u);
  EXPECT_EQ(ok("search_meetings", {{"query", "weekly"}, {"limit", 500}}).size(), 100u);
  // Removed behind the index's back: their index rows stay and must not fill the page.
  exec("DELETE FROM meetings WHERE id LIKE 'w%' AND started_at < 50");
  // Gives the deleted w0 one more index row, under a rowid far from the others.
  exec("INSERT INTO meetings_fts (rowid, meeting_id, title, summary_text) VALUES (999999, 'w0', 'weekly', '')");
  // The 150 original rows plus the stray one. The plain DELETE took 50 meetings but none of their
  // index rows, so 51 hits now lead to no meeting.
  ASSERT_EQ(count("SELECT COUNT(*) FROM meetings_fts WHERE meetings_fts MATCH 'weekly'"), 151);
  // Exactly 100 meetings remain, w50 to w149. If the limit were applied before the dead hits are
  // dropped, the page could come out short.
  auto page = ids(ok("search_meetings", {{"query", "weekly"}, {"limit", 100}}));
  EXPECT_EQ(page.size(), 100u);
  // Cuts the leading 'w' to get the number, so 'w73' gives 73.
  for (const auto& id : page) EXPECT_GE(std::stoi(id.substr(1)), 50) << id;
  EXPECT_FALSE(call("search_meetings", Value::object()).has_value()) << "query is required";
}

}  // namespace
}  // namespace orvane::commands
