/*
 * Tests the full-text search over meeting titles and summaries, from the cleaning of the user's
 * text to the upkeep of the meetings_fts table. Rows go into meetings and summaries with plain
 * SQL, triggers carry their text into the index, and search_meeting_rows reads it back. The
 * fixture's helpers share pool_, so open() or stopped_after() has to run before any of them. Tests
 * of migration step 4 build an earlier state, drop the pool and call open() to act as the next
 * start of the program.
 */
#include "db/search_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations.h"
#include "db/open.h"
#include "db/pool.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(FtsPhraseQuery, MakesOnePrefixPhraseOfTheCleanedText) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view query;
    std::optional<std::string> expression;
  };
  // Quotes and asterisks vanish, so road*map becomes one word, while a colon or a NUL turns into a
  // space and parts two words. Other signs stay, as they mean nothing inside a quoted phrase. When
  // only white space is left, as with the quotes, stars and colons case, there is no expression at
  // all. The sv suffix keeps the bytes after a NUL, and "\xff" stands apart from "abc" because
  // those letters would be read as more hex digits.
  const Case cases[] = {
      {"  Budget review \t", "\"Budget review\"*"},
      {"proj:alpha", "\"proj alpha\"*"},
      {"road*map", "\"roadmap\"*"},
      {"bud\"get", "\"budget\"*"},
      {"a OR b NEAR(c) ^d -e (f)", "\"a OR b NEAR(c) ^d -e (f)\"*"},
      {"alp\0ha"sv, "\"alp ha\"*"},
      {"alpha\0"sv, "\"alpha\"*"},
      {"\u3000weekly\u00a0", "\"weekly\"*"},
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"\"\" ** :: \"*:", std::nullopt},
      {"\0"sv, std::nullopt},
      {"\xff"
       "abc",
       std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(fts_phrase_query(c.query), c.expression) << c.query;
}

class SearchIndexTest : public ::testing::Test {
 protected:
  // Lets go of the database while dir_ still exists.
  void TearDown() override {
    pool_.reset();
  }
  std::string url() const { return dir_.url(); }

  // open_database with the migration lines it writes.
  std::vector<std::string> open() {
    ::testing::internal::CaptureStderr();
    auto pool = open_database(url());
    // Ends the capture that was begun above. GoogleTest allows one stderr capture at a time, so
    // the two calls must stay paired.
    std::istringstream in(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    if (pool) pool_ = *pool;
    std::vector<std::string> lines;
    // Keeps the lines of step 4 only, so other steps may write what they like. An empty result
    // means that step 4 reported nothing.
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[migrations] v4")) lines.push_back(line);
    return lines;
  }

  // A database as a start stopped after step `last` leaves it.
  void stopped_after(int last) {
    // Pool::connect instead of open_database, which would run all the migrations at once.
    auto pool = Pool::connect(url());
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(apply_base_schema(**pool).has_value());
    ::testing::internal::CaptureStderr();
    // Steps run in ascending order and `last` is included: stopped_after(3) leaves step 4 to the
    // next open().
    for (int step = kFirstMigrationStep; step <= last; ++step) run_migration_step(**pool, step);
    (void)::testing::internal::GetCapturedStderr();
    pool_ = *pool;
  }

  Result<> exec(std::string_view sql) {
    auto conn = pool_->acquire();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->exec(sql);
  }
  // Returns void because ASSERT needs it. A failed statement ends only this helper, and the test
  // itself goes on.
  void must(std::string_view sql) {
    auto r = exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // The identifiers that a search gives, in its order.
  std::vector<std::string> search(std::string_view query, std::int64_t limit = 20) {
    auto rows = search_meeting_rows(*pool_, query, limit);
    // A failed search also gives an empty list, so this check is what keeps an error from passing
    // as "no match" where a test expects IsEmpty.
    EXPECT_TRUE(rows.has_value()) << query << ": " << rows.error().message;
    std::vector<std::string> ids;
    if (rows)
      for (const auto& item : *rows) ids.push_back(item.id);
    return ids;
  }

  // Reads the index table directly, without search_meeting_rows, so it also shows rows whose
  // meeting is gone. Each row comes as id|title|summary, and ORDER BY 1 sorts by that joined text.
  std::vector<std::string> index_rows() {
    auto conn = pool_->acquire();
    auto rows = query_all(
        **conn, "SELECT meeting_id || '|' || title || '|' || summary_text FROM meetings_fts ORDER BY 1",
        [](Statement& st) { return st.text(0); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::string>{});
  }

  test::TestDir dir_;
  // Declared after dir_, so it is destroyed before it.
  std::shared_ptr<Pool> pool_;
};

TEST_F(SearchIndexTest, FollowsTitlesAndSummariesAndDropsDeletedMeetings) {
  open();
  must(
      "INSERT INTO meetings (id, title, started_at, status) VALUES ('a', 'Quarterly budget review', 1, 'done')");
  must("INSERT INTO meetings (id, title, started_at, status) VALUES ('b', NULL, 2, 'done')");
  // The title has a capital B, so this also shows that case does not matter.
  EXPECT_THAT(search("budget"), ElementsAre("a"));
  EXPECT_THAT(search("Budget review"), ElementsAre("a"));
  EXPECT_THAT(search("budget rev"), ElementsAre("a"));  // the last word as a prefix
  EXPECT_THAT(search("review budget"), IsEmpty());      // one phrase, in order

  must("UPDATE meetings SET title = 'Roadmap sync' WHERE id = 'a'");
  EXPECT_THAT(search("budget"), IsEmpty());
  EXPECT_THAT(search("roadmap"), ElementsAre("a"));

  must(
      "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('b', 'Hiring plan for Berlin', 'm')");
  auto rows = search_meeting_rows(*pool_, "berlin", 20);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "b");
  // The index holds an empty string for this title, yet the result must still tell a missing title
  // from an empty one.
  EXPECT_EQ((*rows)[0].title, std::nullopt);
  EXPECT_EQ((*rows)[0].started_at, 2);
  EXPECT_EQ((*rows)[0].status, "done");
  EXPECT_TRUE((*rows)[0].has_summary);

  must("UPDATE summaries SET summary_text = 'Hiring plan for Lisbon' WHERE meeting_id = 'b'");
  // The new summary has to replace the old one in the index; if it were only added, berlin would
  // still match.
  EXPECT_THAT(search("berlin"), IsEmpty());
  EXPECT_THAT(search("lisbon"), ElementsAre("b"));
  EXPECT_THAT(search("hiring"), ElementsAre("b"));

  must("DELETE FROM meetings WHERE id = 'a'");
  // The index still holds the text of 'a', so the search itself must leave out rows without a
  // meeting.
  EXPECT_THAT(search("roadmap"), IsEmpty());
  EXPECT_THAT(index_rows(), ElementsAre("a|Roadmap sync|", "b||Hiring plan for Lisbon"));  // the row stays
}

TEST_F(SearchIndexTest, RanksByRelevanceAndStopsAtTheLimit) {
  open();
  must(
      "INSERT INTO meetings (id, title, started_at, status) VALUES "
      "('once', 'Weekly sync', 1, 'done'), ('often', 'Budget', 2, 'done'), ('none', 'Standup', 3, 'done')");
  must(
      "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES "
      "('once', 'We talked about travel, hiring, the office move and, briefly, the budget.', 'm'), "
      "('often', 'Budget, budget and more budget.', 'm')");
  // 'often' has the word four times in little text, 'once' a single time in a long summary. 'once'
  // was stored first, so insertion order would give the opposite result.
  EXPECT_THAT(search("budget"), ElementsAre("often", "once"));
  // The limit has to apply after the ranking, or the one row kept could be the weaker match.
  EXPECT_THAT(search("budget", 1), ElementsAre("often"));
}

TEST_F(SearchIndexTest, UserTextIsNeverReadAsQuerySyntax) {
  open();
  must(
      "INSERT INTO meetings (id, title, started_at, status) VALUES "
      "('a', 'alpha beta', 1, 'done'), ('b', 'gamma', 2, 'done')");
  // Gives summary_text:delta a row that a real column filter would find.
  must("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('b', 'delta', 'm')");

  using namespace std::string_view_literals;
  struct Case {
    std::string_view query;
    std::vector<std::string> ids;
  };
  // Read as FTS5 syntax, each of the empty ones would match a meeting (or fail).
  const Case cases[] = {
      {"alpha OR gamma", {}},
      {"alpha\" OR \"gamma", {}},
      {"alpha AND beta", {}},
      {"alpha NOT beta", {}},
      {"NEAR(alpha beta)", {}},
      {"title:gamma", {}},
      {"summary_text:delta", {}},
      {"{title}: alpha", {}},
      {"beta alpha", {}},
      {"alp\0ha"sv, {}},
      {"\"", {}},
      {"*", {}},
      {"", {}},
      {"'", {}},
      {"(", {}},
      {"^", {}},
      {"alpha beta", {"a"}},
      {"^alpha", {"a"}},
      {"alpha*", {"a"}},
      {"\"alpha\"", {"a"}},
      {"(alpha", {"a"}},
      {"alpha\0"sv, {"a"}},
      {"gam", {"b"}},
      {"-delta", {"b"}},
  };
  // As an operator, OR would find both meetings; as a phrase, the three words must stand side by
  // side, and no row has them so. The NUL case becomes "alp ha" and finds nothing, whereas a query
  // cut at the NUL would find alpha by its prefix. Signs such as ^ or ( are dropped when the
  // phrase is split into words, so "(alpha" still finds 'a', and a lone "(" has no word to match.
  for (const Case& c : cases) EXPECT_THAT(search(c.query), ElementsAreArray(c.ids)) << c.query;
}

TEST_F(SearchIndexTest, MeetingStoredAgainAfterItsDeletionHasOneRow) {
  open();
  must(
      "INSERT INTO meetings (id, title, started_at, status) VALUES "
      "('a', 'Budget review', 1, 'done'), ('b', 'Budget planning', 2, 'done')");
  // As a sign-out leaves it (the index keeps its rows), then a pull stores 'b' again.
  must("DELETE FROM meetings");
  EXPECT_EQ(index_rows().size(), 2u);
  must(
      "INSERT OR IGNORE INTO meetings (id, title, started_at, status) VALUES ('b', 'Budget offsite', 2, 'done')");
  // Exactly one 'b': the row left from before the deletion must not come back as a second hit.
  EXPECT_THAT(search("budget"), ElementsAre("b"));
  EXPECT_THAT(search("offsite"), ElementsAre("b"));
  EXPECT_THAT(search("planning"), IsEmpty());  // the old row is no longer b's
  EXPECT_THAT(search("review"), IsEmpty());

  must("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('b', 'Venue and agenda', 'm')");
  // Both triggers must reach the new row of 'b'. If the title update missed it, "Budget offsite"
  // would still answer the search for budget below.
  must("UPDATE meetings SET title = 'Offsite' WHERE id = 'b'");
  EXPECT_THAT(search("agenda"), ElementsAre("b"));
  EXPECT_THAT(search("budget"), IsEmpty());
}

TEST_F(SearchIndexTest, BackfillCoversOlderMeetingsOnce) {
  // The index and its triggers come with step 4, so the meetings below are stored without any
  // index row.
  stopped_after(3);
  must(
      "INSERT INTO meetings (id, title, started_at, status) VALUES "
      "('titled', 'Design review', 1, 'done'), ('bare', NULL, 2, 'recording')");
  must(
      "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('titled', 'Colours and fonts', 'm')");
  // The old pool is released first, so that open() starts from the file as a new run would.
  pool_.reset();

  EXPECT_THAT(open(), ElementsAre("[migrations] v4 applied: meetings_fts + 4 triggers + backfill"));
  // A meeting without title or summary gets a row too, with empty strings. It needs one because
  // the title and summary triggers only update rows that exist.
  EXPECT_THAT(index_rows(), ElementsAre("bare||", "titled|Design review|Colours and fonts"));
  EXPECT_THAT(search("fonts"), ElementsAre("titled"));

  // Step 4 again (its record lost): the backfill adds nothing for meetings that have a row.
  must("DELETE FROM _local_migrations WHERE version = 4");
  pool_.reset();
  EXPECT_THAT(open(), ElementsAre("[migrations] v4 applied: meetings_fts + 4 triggers + backfill"));
  // A backfill that ignored existing rows would give four rows here instead of two.
  EXPECT_THAT(index_rows(), ElementsAre("bare||", "titled|Design review|Colours and fonts"));
}

TEST_F(SearchIndexTest, RepairsADatabaseWhoseIndexTableIsMissing) {
  stopped_after(3);
  // Stored before the triggers exist, so the insert succeeds, but only a later backfill can bring
  // this meeting into the index.
  must("INSERT INTO meetings (id, title, started_at, status) VALUES ('old', 'Legacy standup', 1, 'done')");
  // A contentless-delete table, which this SQLite does not know: its creation fails, the
  // triggers are created all the same, and the step is recorded.
  EXPECT_FALSE(
      exec("CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5("
           "meeting_id UNINDEXED, title, summary_text, content='', contentless_delete=1)"));
  // SQLite does not look up the tables named in a trigger's body until the trigger fires, so this
  // succeeds without meetings_fts.
  must(
      "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_insert AFTER INSERT ON meetings BEGIN "
      "INSERT INTO meetings_fts (meeting_id, title, summary_text) VALUES (new.id, COALESCE(new.title, ''), ''); END");
  must(
      "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_title_update AFTER UPDATE OF title ON meetings BEGIN "
      "UPDATE meetings_fts SET title = COALESCE(new.title, '') WHERE meeting_id = new.id; END");
  must(
      "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_summary_insert AFTER INSERT ON summaries BEGIN "
      "UPDATE meetings_fts SET summary_text = new.summary_text WHERE meeting_id = new.meeting_id; END");
  must(
      "CREATE TRIGGER IF NOT EXISTS meetings_fts_after_summary_text_update AFTER UPDATE OF summary_text ON summaries "
      "BEGIN UPDATE meetings_fts SET summary_text = new.summary_text WHERE meeting_id = new.meeting_id; END");
  must(
      "CREATE TABLE IF NOT EXISTS _local_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
  // With step 4 on record, the version alone would make the next start skip it. The repair has to
  // notice that the table itself is missing.
  must("INSERT INTO _local_migrations VALUES (4, 0)");
  // The trigger fires, finds no meetings_fts and fails, and SQLite undoes the insert with it. In
  // this state no new meeting can be stored.
  EXPECT_FALSE(exec("INSERT INTO meetings (id, started_at) VALUES ('lost', 2)"));
  pool_.reset();

  EXPECT_THAT(open(), ElementsAre("[migrations] v4 applied: meetings_fts + 4 triggers + backfill"));
  EXPECT_THAT(search("legacy"), ElementsAre("old"));

  // New meetings are stored and found again, also one that takes a deleted meeting's rowid.
  must("INSERT INTO meetings (id, title, started_at, status) VALUES ('gone', 'Retro', 3, 'done')");
  must("DELETE FROM meetings WHERE id = 'gone'");
  // SQLite gives a new row the highest rowid plus one: 'old' has 1, 'gone' had 2, and after its
  // deletion 'new' gets 2 again.
  must("INSERT INTO meetings (id, title, started_at, status) VALUES ('new', 'Kickoff', 4, 'done')");
  EXPECT_THAT(search("kickoff"), ElementsAre("new"));
  // The text left from 'gone' must not be credited to 'new', which now has the same rowid.
  EXPECT_THAT(search("retro"), IsEmpty());
  // Shows that the summary trigger also reaches a row made by the backfill.
  must("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('old', 'Blockers', 'm')");
  EXPECT_THAT(search("blockers"), ElementsAre("old"));

  pool_.reset();
  EXPECT_THAT(open(), IsEmpty());  // repaired once; the next start is quiet
}

}  // namespace
}  // namespace orvane::db
