/*
 * Tests the base schema on two levels: how its SQL text is cut into statements, and what a SQLite
 * database built from it accepts and refuses. The SplitStatements tests work on string views and
 * need no database. The SchemaTest cases open a pool on the url of their test directory, either
 * with Pool::connect and apply_base_schema for the base schema alone, or with open_database, which
 * also runs the migrations. They then read sqlite_master or run real inserts and deletes, so
 * SQLite's own answers and error texts decide.
 */
#include "db/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/open.h"
#include "db/pool.h"
#include "support/test_dir.h"
#include "util/time.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SchemaTest : public ::testing::Test {
 protected:
  std::string url() const { return dir_.url(); }

  // Every object of the schema with its SQL, in a stable order.
  static std::vector<std::string> dump(Pool& pool) {
    auto conn = pool.acquire();
    // SQLite stores NULL as the sql of the indexes it makes itself for constraints, and joining
    // NULL with || makes the whole line NULL. COALESCE keeps such an object in the dump by its
    // type and name.
    auto rows = query_all(
        **conn,
        "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name",
        [](Statement& st) { return st.text(0); });
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
    // query the caller gets an empty list and goes on.
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<std::string>{};
  }

  test::TestDir dir_;
};

TEST(SplitStatements, BaseSchemaCutsIntoItsElevenStatements) {
  // Must stop the test here, since front() on an empty view is undefined.
  ASSERT_FALSE(BASE_SCHEMA.empty());
  // Line breaks at both ends make sure that the real schema puts the trimming to work.
  EXPECT_EQ(BASE_SCHEMA.front(), '\n');
  EXPECT_TRUE(BASE_SCHEMA.ends_with(";\n"));  // the tail after the last ';' is a line break only

  const std::vector<std::string_view> starts = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA foreign_keys = ON",
      "PRAGMA wal_autocheckpoint = 1000",
      "CREATE TABLE IF NOT EXISTS meetings (",
      "CREATE TABLE IF NOT EXISTS transcript_chunks (",
      "CREATE INDEX IF NOT EXISTS idx_chunks_meeting ON transcript_chunks",
      "CREATE TABLE IF NOT EXISTS summaries (",
      "CREATE TABLE IF NOT EXISTS action_items (",
      "CREATE TABLE IF NOT EXISTS chunk_embeddings (",
      "CREATE TABLE IF NOT EXISTS decisions (",
  };
  auto pieces = split_statements(BASE_SCHEMA);
  // The loop below indexes pieces up to starts.size(), so a wrong count has to end the test first.
  ASSERT_EQ(pieces.size(), starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_THAT(std::string(pieces[i]), StartsWith(std::string(starts[i]))) << i;
    EXPECT_FALSE(pieces[i].ends_with(' ') || pieces[i].ends_with('\n')) << i;
  }
  EXPECT_EQ(pieces[0], "PRAGMA journal_mode = WAL");
}

TEST(SplitStatements, TrimsUnicodeWhiteSpaceAndSkipsEmptyPieces) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> statements;
  };
  // The fourth case has two semicolons and so three pieces; the last is only a line break, trims
  // to nothing and is dropped, which leaves two statements.
  const Case cases[] = {
      {"", {}},
      {";;\n;", {}},
      {"SELECT 1", {"SELECT 1"}},
      {"\n  SELECT 1 ;\t\nSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
      // U+3000 and U+00A0 are white space; U+200B (zero-width space) is not.
      {"\u3000SELECT 1\u00a0;\u00a0\u3000;\u200bX", {"SELECT 1", "\u200bX"}},
  };
  for (const Case& c : cases) EXPECT_THAT(split_statements(c.text), ElementsAreArray(c.statements)) << c.text;
}

TEST_F(SchemaTest, BaseSchemaAloneCreatesTheSixTablesAndTheIndexInWalMode) {
  auto pool = Pool::connect(url());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  ASSERT_TRUE(apply_base_schema(**pool).has_value());

  auto conn = (*pool)->acquire();
  // In LIKE the underscore stands for any one character, and the pattern drops the objects that
  // SQLite names itself. Sorting by type first puts the index ahead of the tables.
  auto names = query_all(**conn,
                         "SELECT type || ' ' || name FROM sqlite_master "
                         "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
                         [](Statement& st) { return st.text(0); });
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(*names, ElementsAreArray({"index idx_chunks_meeting", "table action_items",
                                        "table chunk_embeddings", "table decisions", "table meetings",
                                        "table summaries", "table transcript_chunks"}));
  auto mode = query_one(**conn, "PRAGMA journal_mode", [](Statement& st) { return st.text(0); });
  EXPECT_EQ(mode.value_or(""), "wal");
}

TEST_F(SchemaTest, RunningItAgainChangesNothingAndKeepsLaterColumns) {
  auto pool = open_database(url());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto before = dump(**pool);
  // Makes the comparison below meaningful: the dump is not empty and holds a column that a rebuilt
  // table could lose.
  ASSERT_THAT(before, testing::Contains(HasSubstr("speaker_timeline TEXT")));

  // The CREATE statements say IF NOT EXISTS, so a table that is already there keeps its present
  // columns.
  ASSERT_TRUE(apply_base_schema(**pool).has_value());
  ASSERT_TRUE(apply_base_schema(**pool).has_value());
  EXPECT_EQ(dump(**pool), before);
}

TEST_F(SchemaTest, ForeignKeysTieEveryRowToItsMeeting) {
  auto pool = open_database(url());
  ASSERT_TRUE(pool.has_value()) << pool.error().message;
  auto conn = (*pool)->acquire();
  Connection& c = **conn;

  // Rows naming a meeting that does not exist are refused.
  const std::string_view orphans[] = {
      "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('nope', 't', 0, 1)",
      "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('nope', 's', 'm')",
      "INSERT INTO action_items (meeting_id, text) VALUES ('nope', 'a')",
      "INSERT INTO decisions (meeting_id, text, extracted_at) VALUES ('nope', 'd', 0)",
      "INSERT INTO chunk_embeddings (chunk_id, model, embedding) VALUES (999, 'e', x'00')",
  };
  // No meeting or chunk is stored yet, so each parent named here is missing. Checking the error
  // text makes sure that the foreign key refused the row and not, say, a NOT NULL column.
  for (std::string_view sql : orphans) {
    auto r = c.exec(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_THAT(r.error().message, HasSubstr("FOREIGN KEY constraint failed")) << sql;
  }

  // Rounded down to the whole second, because created_at has no finer part: at 5750 ms a new row
  // gets 5000, which would lie before an unrounded start.
  const std::int64_t before = util::now_unix_ms() / 1000 * 1000;
  // Parents come before children, as the foreign keys demand. The embeddings take their chunk ids
  // from a SELECT, since SQLite assigns those ids.
  ASSERT_TRUE(c.exec(
      "INSERT INTO meetings (id, started_at) VALUES ('m1', 1), ('m2', 2);"
      "INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('m1', 't', 0, 1), ('m2', 't', 0, 1);"
      "INSERT INTO chunk_embeddings (chunk_id, model, embedding)"
      "  SELECT id, 'e', x'00' FROM transcript_chunks;"
      "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m1', 's', 'm'), ('m2', 's', 'm');"
      "INSERT INTO action_items (meeting_id, text) VALUES ('m1', 'a'), ('m2', 'a');"
      "INSERT INTO decisions (meeting_id, text, extracted_at) VALUES ('m1', 'd', 0), ('m2', 'd', 0)"));
  const std::int64_t after = util::now_unix_ms();

  // The insert named neither status nor created_at, so both values come from the column defaults.
  auto meeting = query_one(c, "SELECT status, created_at FROM meetings WHERE id = 'm1'",
                           [](Statement& st) { return std::pair(st.text(0), st.int64(1)); });
  ASSERT_TRUE(meeting.has_value());
  EXPECT_EQ(meeting->first, "recording");
  EXPECT_EQ(meeting->second % 1000, 0);
  EXPECT_GE(meeting->second, before);
  EXPECT_LE(meeting->second, after);

  auto second =
      c.exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m1', 'again', 'm')");
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message, HasSubstr("UNIQUE constraint failed: summaries.meeting_id"));

  // Embeddings refer to chunks and not to meetings, so their removal takes two steps: the meeting
  // takes its chunks along, and each chunk its embedding.
  ASSERT_TRUE(c.exec("DELETE FROM meetings WHERE id = 'm1'"));
  // Each table held one row of each meeting; m2's rows stay.
  auto left = query_one(
      c,
      "SELECT (SELECT count(*) FROM transcript_chunks WHERE meeting_id = 'm2') || ' ' ||"
      "       (SELECT count(*) FROM chunk_embeddings WHERE chunk_id IN"
      "          (SELECT id FROM transcript_chunks WHERE meeting_id = 'm2')) || ' ' ||"
      "       (SELECT count(*) FROM summaries WHERE meeting_id = 'm2') || ' ' ||"
      "       (SELECT count(*) FROM action_items WHERE meeting_id = 'm2') || ' ' ||"
      "       (SELECT count(*) FROM decisions WHERE meeting_id = 'm2') || ' / ' ||"
      "       (SELECT count(*) FROM transcript_chunks) || ' ' || (SELECT count(*) FROM chunk_embeddings) || ' ' ||"
      "       (SELECT count(*) FROM summaries) || ' ' || (SELECT count(*) FROM action_items) || ' ' ||"
      "       (SELECT count(*) FROM decisions)",
      [](Statement& st) { return st.text(0); });
  // Left of the slash are m2's rows, right of it the totals. A table that kept m1's row would show
  // 2 on the right, and a failed query gives "?", which never matches.
  EXPECT_EQ(left.value_or("?"), "1 1 1 1 1 / 1 1 1 1 1");
}

}  // namespace
}  // namespace orvane::db
