/*
 * Checks that a database reaches the same schema whichever migration step it starts from, and that
 * the rows it already holds come through correctly. Most tests build a database with
 * stopped_after(), put rows or damage into it, let that pool go, and then run the rest through
 * open(), which hands back the pool together with the migration lines written to stderr. The
 * expected lines come from kStepLines, where step N sits at index N - 2, so a new step needs an
 * entry there as well as in the version, table and column lists below. Schemas are compared as
 * text through dump(), and rows are read back through texts().
 */
#include "db/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "db/open.h"
#include "db/pool.h"
#include "db/schema.h"
#include "support/test_dir.h"
#include "util/time.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The line each step writes when applied, step 2 first; step 10's with no meeting queued.
const std::vector<std::string> kStepLines = {
    "[migrations] v2 applied: sync_queue + device_id/client_updated_at columns",
    "[migrations] v3 applied: meetings.notes column",
    "[migrations] v4 applied: meetings_fts + 4 triggers + backfill",
    "[migrations] v5 applied: note_templates local cache table",
    "[migrations] v6 applied: transcript_chunks.filtered + transcription job tables",
    "[migrations] v7 applied: folders table + meetings.folder_id",
    "[migrations] v8 applied: meetings.language",
    "[migrations] v9 applied: meetings.summary_failed_at",
    "[migrations] v10 applied: queued notes sync for 0 meeting(s)",
    "[migrations] v11 applied: meetings.participants",
    "[migrations] v12 applied: meetings.speaker_timeline",
    "[migrations] v13 applied: transcription_chunk_results.end_sample",
    "[migrations] v14 applied: sync_queue.record_key + idx_sync_queue_record",
    "[migrations] v15 applied: pull_progress table",
    "[migrations] v16 applied: summaries.items_replaced",
    "[migrations] v17 applied: account_owner table",
    "[migrations] v18 applied: pull_progress.user_id",
    "[migrations] v19 applied: account_owner.gone",
};

// Gives the lines expected when first_step is the first one still to run. Step 2 is at index 0, so
// lines_from(14) skips 12 entries and starts at the v14 line. The argument must be at least 2,
// since a smaller one would point before the start of the list.
std::vector<std::string> lines_from(std::size_t first_step) {
  return {kStepLines.begin() + static_cast<std::ptrdiff_t>(first_step - 2), kStepLines.end()};
}

// Keeps only the lines that begin with the migration prefix, in the order they were written. Tests
// can then compare the whole list exactly, even if something else writes to stderr during the same
// capture.
std::vector<std::string> migration_lines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("[migrations]")) lines.push_back(line);
  return lines;
}

// Reads the first column of each row as text. It returns a value, so it can't use ASSERT, which
// needs a void function; a failed query is recorded as a test failure and gives an empty list.
std::vector<std::string> texts(Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  auto rows = query_all(**conn, sql, [](Statement& st) { return st.text(0); });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? *rows : std::vector<std::string>{};
}

// Turns the whole schema into sorted text, so two databases can be compared with one equality.
// SQLite keeps no SQL for the indexes it makes itself, and joining a NULL with || would make the
// whole line NULL, hence the COALESCE.
std::vector<std::string> dump(Pool& pool) {
  return texts(
      pool, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
}

// A failed ASSERT here leaves only this helper. The calling test is marked as failed but carries
// on with its next statement.
void exec(Pool& pool, std::string_view sql) {
  auto conn = pool.acquire();
  ASSERT_TRUE(conn.has_value());
  auto r = (*conn)->exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
}

class MigrationsTest : public ::testing::Test {
 protected:
  // Each name is a separate file in the test's own directory, which lets one test work with
  // several databases side by side.
  std::string url(std::string_view name = "orvane.db") const {
    return dir_.url(name);
  }

  // A database with the base schema and steps 2 to `last` only, as a start stopped there
  // leaves it.
  std::shared_ptr<Pool> stopped_after(int last, std::string_view name = "orvane.db") {
    // The pool is returned still open. Callers that go on to open() either drop the result at once
    // or keep it in an inner block, so that this pool is let go before the next start.
    auto pool = Pool::connect(url(name));
    EXPECT_TRUE(pool.has_value());
    EXPECT_TRUE(apply_base_schema(**pool).has_value());
    ::testing::internal::CaptureStderr();
    // With last = 1 the loop runs no step and only the base schema is there. The step lines are
    // captured and thrown away, so they can't turn up among the lines a test checks later.
    // GoogleTest allows one stderr capture at a time, so this one has to end before open() begins
    // its own.
    for (int step = kFirstMigrationStep; step <= last; ++step) run_migration_step(**pool, step);
    (void)::testing::internal::GetCapturedStderr();
    return *pool;
  }

  // open_database with its migration lines.
  std::pair<std::shared_ptr<Pool>, std::vector<std::string>> open(std::string_view name = "orvane.db") {
    ::testing::internal::CaptureStderr();
    // A start that fails gives a null pool along with whatever lines were written, which is why
    // tests assert on the pool before using it.
    auto pool = open_database(url(name));
    auto lines = migration_lines(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    return {pool ? *pool : nullptr, lines};
  }

  // GoogleTest makes a new fixture object for each test. The object outlives the locals of the
  // test body, so pools held there are gone before this member is destroyed.
  test::TestDir dir_;
};

// The lists in this test spell out the final schema in full, so a step that adds a table, index,
// trigger or column has to be reflected here.
TEST_F(MigrationsTest, FreshDatabaseGetsEveryStepOnceAndASecondStartLogsNothing) {
  auto [pool, lines] = open();
  ASSERT_TRUE(pool);
  // An exact match in order: a step that is missing, repeated or reports a failed statement breaks
  // it. There are no meetings yet, so the v10 line with its count of 0 fits as it stands.
  EXPECT_THAT(lines, ElementsAreArray(kStepLines));

  // SQLite's own tables and the shadow tables that full-text search keeps beside meetings_fts are
  // filtered out. The pattern ends in an underscore and a percent sign, so meetings_fts itself
  // stays in the list.
  EXPECT_THAT(texts(*pool,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                    "AND name NOT LIKE 'meetings_fts_%' ORDER BY name"),
              ElementsAre("_local_migrations", "account_owner", "action_items", "chunk_embeddings", "decisions", "folders",
                          "meetings", "meetings_fts", "note_templates", "pull_progress", "summaries", "sync_queue",
                          "transcript_chunks", "transcription_chunk_results", "transcription_jobs"));
  // Indexes that SQLite creates for PRIMARY KEY and UNIQUE constraints are named sqlite_autoindex_
  // and left out; only those created by name are compared.
  EXPECT_THAT(
      texts(*pool,
            "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'index' "
            "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
      ElementsAre("idx_chunks_meeting ON transcript_chunks", "idx_meetings_folder ON meetings",
                  "idx_meetings_started ON meetings",
                  "idx_note_templates_updated ON note_templates", "idx_sync_queue_ready ON sync_queue",
                  "idx_sync_queue_record ON sync_queue",
                  "idx_transcription_jobs_status ON transcription_jobs"));
  // Listing the table beside each trigger matters because the search index is fed from two of
  // them: titles from meetings, summary texts from summaries.
  EXPECT_THAT(
      texts(*pool,
            "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
      ElementsAre("meetings_fts_after_insert ON meetings", "meetings_fts_after_summary_insert ON summaries",
                  "meetings_fts_after_summary_text_update ON summaries",
                  "meetings_fts_after_title_update ON meetings"));

  // Columns in the order a first start declares them.
  const std::pair<std::string_view, std::string_view> columns[] = {
      {"meetings",
       "id title started_at ended_at duration_ms status created_at device_id client_updated_at "
       "notes folder_id language summary_failed_at participants speaker_timeline"},
      {"transcript_chunks",
       "id meeting_id text start_ms end_ms speaker is_final device_id client_updated_at filtered"},
      {"summaries",
       "id meeting_id summary_text model_used prompt_tokens created_at device_id client_updated_at items_replaced"},
      {"action_items", "id meeting_id text owner due_date done device_id client_updated_at"},
      {"chunk_embeddings", "chunk_id model embedding"},
      {"decisions", "id meeting_id text context extracted_at"},
      {"sync_queue",
       "id op table_name row_id payload_json device_id client_updated_at created_at attempts "
       "next_attempt_at last_error record_key"},
      {"pull_progress", "id cursor finished user_id"},
      {"account_owner", "id user_id gone"},
      {"meetings_fts", "meeting_id title summary_text"},
      {"note_templates",
       "id title context sections_json visibility device_id client_updated_at created_at deleted_at"},
      {"transcription_jobs",
       "id meeting_id mic_wav_path sys_wav_path mic_archive_path sys_archive_path language "
       "device_id status error created_at updated_at"},
      {"transcription_chunk_results",
       "job_id track chunk_index offset_ms trim_before_ms source segments_json created_at end_sample"},
      {"folders", "id name position device_id client_updated_at created_at deleted_at"},
      {"_local_migrations", "version applied_at"},
  };
  // Column names are joined with spaces in cid order, the order of declaration, so a column that
  // exists but sits in the wrong place fails too. A query that fails becomes "?", which matches no
  // list and shows up as a plain mismatch for that table.
  for (auto [table, names] : columns) {
    auto conn = pool->acquire();
    auto got = query_one(
        **conn, "SELECT group_concat(name, ' ') FROM (SELECT name FROM pragma_table_info(?) ORDER BY cid)",
        [](Statement& st) { return st.text(0); }, table);
    EXPECT_EQ(got.value_or("?"), names) << table;
  }

  {
    // The block gives this connection back before the pool is reset further down.
    auto conn = pool->acquire();
    auto versions = query_all(**conn, "SELECT version, applied_at FROM _local_migrations ORDER BY version",
                              [](Statement& st) { return std::pair(st.int64(0), st.int64(1)); });
    ASSERT_TRUE(versions.has_value());
    // Steps 2 to 19 make 18 records, and the record at index i belongs to step i + 2: index 0 is
    // step 2, index 17 is step 19.
    ASSERT_EQ(versions->size(), 18u);
    for (std::size_t i = 0; i < versions->size(); ++i) {
      EXPECT_EQ((*versions)[i].first, static_cast<std::int64_t>(i) + 2);
      // The recorded times are multiples of 1000. Steps that run close together can therefore
      // share one value, and the check below asks only that times never go backwards.
      EXPECT_EQ((*versions)[i].second % 1000, 0);
      if (i > 0) {
        EXPECT_GE((*versions)[i].second, (*versions)[i - 1].second);
      }
    }
    EXPECT_EQ(query_one(**conn, "PRAGMA journal_mode", [](Statement& st) { return st.text(0); }).value_or(""),
              "wal");

    // A meeting as a recording starts it: the later columns stay NULL.
    ASSERT_TRUE((*conn)->exec(
        "INSERT INTO meetings (id, started_at, status, device_id, client_updated_at, folder_id) "
        "VALUES ('m1', 5, 'recording', 'd', 6, NULL)"));
    // SQLite gives 1 for the whole condition only when each of the six columns is NULL. A query
    // that fails falls back to 0 and fails the check as well.
    auto nulls =
        query_one(**conn,
                  "SELECT title IS NULL AND notes IS NULL AND language IS NULL AND participants IS NULL "
                  "AND speaker_timeline IS NULL AND summary_failed_at IS NULL FROM meetings WHERE id = 'm1'",
                  [](Statement& st) { return st.int64(0); });
    EXPECT_EQ(nulls.value_or(0), 1);
  }

  // The schema is taken before the pool is let go, so the second start can be held against exactly
  // what the first one left.
  auto schema = dump(*pool);
  pool.reset();

  auto [again, second_lines] = open();
  ASSERT_TRUE(again);
  EXPECT_THAT(second_lines, IsEmpty());
  // Silence alone would not show that nothing happened, so the schema is compared too.
  EXPECT_EQ(dump(*again), schema);
}

// Covers each possible stopping point. The reference schema comes from a database that ran
// everything in one go, and each resumed one must end with the same text.
TEST_F(MigrationsTest, DatabaseStoppedAfterAnyStepCompletesTheRest) {
  auto [fresh, unused] = open("fresh.db");
  ASSERT_TRUE(fresh);
  const auto schema = dump(*fresh);

  // Starts at 1, which stands for the base schema with no step applied, and ends at the last step,
  // where nothing is left to do.
  for (int last = 1; last <= kLastMigrationStep; ++last) {
    SCOPED_TRACE("stopped after step " + std::to_string(last));
    const std::string name = "stopped-" + std::to_string(last) + ".db";
    // The returned pool is a temporary that goes away at the end of this statement, before open()
    // works on the same file.
    stopped_after(last, name);
    auto [pool, lines] = open(name);
    ASSERT_TRUE(pool);
    // The first line expected is that of the step after the stop: for last = 13 this is
    // lines_from(14), the six lines v14 to v19.
    const auto expected = last == kLastMigrationStep ? std::vector<std::string>{}
                                                     : lines_from(static_cast<std::size_t>(last) + 1);
    EXPECT_THAT(lines, ElementsAreArray(expected));
    // Adding a column rewrites the table's stored SQL, so this also catches columns that were
    // added in a different order.
    EXPECT_EQ(dump(*pool), schema);
    EXPECT_THAT(
        texts(
            *pool,
            "SELECT group_concat(version, ',') FROM (SELECT version FROM _local_migrations ORDER BY version)"),
        ElementsAre("2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19"));
  }
}

// Rows queued by an older build get the key of their record, so the order of each
// record's changes holds for them too.
TEST_F(MigrationsTest, RowsQueuedBeforeTheRecordKeyGetTheirKeys) {
  {
    // Step 14 adds record_key, so a database stopped after 13 still has a queue without that
    // column.
    auto pool = stopped_after(13, "queued.db");
    // One row for each way a key is formed: a meeting itself, a child whose payload names its
    // meeting, a table outside any meeting, and a child whose payload can't be read as JSON.
    exec(*pool,
         "INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
         "VALUES ('update', 'meetings', 'm1', '{}', 'd', 1, 1), "
         "('insert', 'transcript_chunks', 'c1', '{\"meeting_id\":\"m1\"}', 'd', 1, 1), "
         "('delete', 'folders', 'f1', '{}', 'd', 1, 1), "
         "('insert', 'action_items', 'a1', 'not json', 'd', 1, 1)");
  }
  auto [pool, lines] = open("queued.db");
  ASSERT_TRUE(pool);
  EXPECT_THAT(lines, ElementsAreArray(lines_from(14)));
  // The chunk c1 takes its meeting's key, so it is ordered together with the change to m1 itself.
  // The folder is keyed by its own table and id, and so is a1, whose unreadable payload gives no
  // meeting to go by.
  EXPECT_THAT(texts(*pool, "SELECT record_key FROM sync_queue ORDER BY id"),
              ElementsAre("meeting:m1", "meeting:m1", "folders:f1", "action_items:a1"));
}

// Three damaged databases, each in a file of its own. Together they show that a step goes on past
// a statement it can't apply and still records itself, so one bad statement doesn't hold up the
// steps after it.
TEST_F(MigrationsTest, FailingStatementsAreSkippedAndTheStepIsRecorded) {
  {
    // The process ended after step 3's column was added but before its record.
    auto pool = stopped_after(2, "notes.db");
    exec(*pool, "ALTER TABLE meetings ADD COLUMN notes TEXT");
  }
  auto [notes, notes_lines] = open("notes.db");
  ASSERT_TRUE(notes);
  // These are exactly the lines of an undisturbed run from step 3. The column that is already
  // there is passed over without a failure line.
  EXPECT_THAT(notes_lines, ElementsAreArray(lines_from(3)));
  EXPECT_THAT(texts(*notes, "SELECT count(*) FROM pragma_table_info('meetings') WHERE name = 'notes'"),
              ElementsAre("1"));

  {
    // Step 4 on a database without `summaries`: the two summary triggers and the backfill
    // fail, the rest of the step still runs and the step is recorded.
    auto pool = stopped_after(3, "nosummaries.db");
    // Removed after step 3, because step 4 is the one that builds the search index over both
    // meetings and summaries.
    exec(*pool, "DROP TABLE summaries");
    ::testing::internal::CaptureStderr();
    // Run directly instead of through open(), so the capture holds the lines of step 4 and no
    // others.
    run_migration_step(*pool, 4);
    auto lines = migration_lines(::testing::internal::GetCapturedStderr());
    // Three failure lines come first, one for each statement that needs summaries, and the usual
    // v4 line comes last. That line is at index 4 - 2 = 2 of kStepLines.
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_THAT(lines[i], testing::StartsWith("[migrations] v4 stmt failed (continuing): error returned from database: (code: 1) no such table"));
      EXPECT_THAT(lines[i], HasSubstr("summaries"));
    }
    EXPECT_EQ(lines[3], kStepLines[2]);
    // The two triggers on meetings don't need the missing table and are created, although
    // statements of the same step failed.
    EXPECT_THAT(texts(*pool, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
                ElementsAre("meetings_fts_after_insert", "meetings_fts_after_title_update"));
    EXPECT_THAT(texts(*pool, "SELECT group_concat(version) FROM _local_migrations"), ElementsAre("2,3,4"));
  }

  // _local_migrations removed between two steps is made again by the next one.
  auto pool = stopped_after(6, "nomigrations.db");
  // The records of steps 2 to 6 go with the table, so afterwards only step 7 is listed, while the
  // changes those steps made stay in place.
  exec(*pool, "DROP TABLE _local_migrations");
  ::testing::internal::CaptureStderr();
  run_migration_step(*pool, 7);
  EXPECT_THAT(migration_lines(::testing::internal::GetCapturedStderr()), ElementsAre(kStepLines[5]));
  EXPECT_THAT(texts(*pool, "SELECT group_concat(version) FROM _local_migrations"), ElementsAre("7"));
}

// Step 10 queues an update for each meeting that has notes. The five meetings here cover the
// cases: ordinary notes, a lone line break, only spaces, no notes, and a row the queue won't take.
TEST_F(MigrationsTest, NotesOfExistingMeetingsAreQueuedOnce) {
  {
    auto pool = stopped_after(9);
    // Notes made up of spaces count as none, while a single line break counts as notes. The low
    // client_updated_at values from 1 to 5 make it easy to see later which meetings were given a
    // new time.
    exec(*pool,
         "INSERT INTO meetings (id, started_at, status, device_id, client_updated_at, notes) VALUES"
         " ('with-notes', 10, 'done', 'dev-a', 1, 'agenda'),"
         " ('line-break', 20, 'done', NULL, 2, char(10)),"
         " ('spaces', 30, 'done', 'dev-c', 3, '   '),"
         " ('no-notes', 40, 'done', 'dev-d', 4, NULL),"
         " ('refused', 50, 'done', 'dev-e', 5, 'kept local')");
    // The queue refuses one meeting's row: that meeting alone is left out.
    exec(*pool,
         "CREATE TRIGGER refuse_one BEFORE INSERT ON sync_queue WHEN new.row_id = 'refused' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // The clock is read on both sides of the start, so the time the step picked can be checked
  // against a range without knowing it exactly.
  const std::int64_t before = util::now_unix_ms();
  auto [pool, lines] = open();
  const std::int64_t after = util::now_unix_ms();
  ASSERT_TRUE(pool);
  // The v10 line carries the real count, so kStepLines[8] with its 0 can't be used here. The list
  // goes on at index 9, the v11 line. No failure line appears for the refused meeting; it is
  // simply missing from the count.
  EXPECT_THAT(lines, ElementsAre("[migrations] v10 applied: queued notes sync for 2 meeting(s)",
                                 kStepLines[9], kStepLines[10], kStepLines[11], kStepLines[12],
                                 kStepLines[13], kStepLines[14], kStepLines[15], kStepLines[16],
                                 kStepLines[17]));

  // Members are in the order of the SELECT below, because each row is filled in by position. They
  // own their text, so the rows can still be used once the statement has moved on.
  struct Queued {
    std::string op, table, row_id, payload, device_id;
    std::int64_t client_updated_at, attempts, next_attempt_at;
    bool no_error;
  };
  // Held until the end of the test, so texts() below has to take a second connection from the same
  // pool.
  auto conn = pool->acquire();
  auto queued =
      query_all(**conn,
                "SELECT op, table_name, row_id, payload_json, device_id, client_updated_at, attempts, "
                "next_attempt_at, last_error IS NULL FROM sync_queue ORDER BY row_id",
                [](Statement& st) {
                  return Queued{st.text(0),  st.text(1),  st.text(2),  st.text(3),      st.text(4),
                                st.int64(5), st.int64(6), st.int64(7), st.int64(8) == 1};
                });
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->size(), 2u);
  // Queued before the record key existed, keyed by the step that adds it.
  EXPECT_THAT(texts(*pool, "SELECT record_key FROM sync_queue ORDER BY row_id"),
              ElementsAre("meeting:line-break", "meeting:with-notes"));
  // The rows are sorted by row_id, which puts line-break before with-notes.
  const auto& line_break = (*queued)[0];
  const auto& with_notes = (*queued)[1];
  EXPECT_EQ(line_break.row_id, "line-break");
  // This meeting was stored with no device, and the queue row gets the word unknown in its place.
  EXPECT_EQ(line_break.device_id, "unknown");
  EXPECT_EQ(with_notes.row_id, "with-notes");
  EXPECT_EQ(with_notes.device_id, "dev-a");
  // One time stamp for the whole step.
  EXPECT_EQ(line_break.client_updated_at, with_notes.client_updated_at);
  EXPECT_GE(with_notes.client_updated_at, before);
  EXPECT_LE(with_notes.client_updated_at, after);
  for (const Queued& q : *queued) {
    EXPECT_EQ(q.op, "update");
    EXPECT_EQ(q.table, "meetings");
    EXPECT_EQ(q.attempts, 0);
    EXPECT_EQ(q.next_attempt_at, 0);
    EXPECT_TRUE(q.no_error);
    // The payload has to agree with the columns beside it, including the replaced device id and
    // the new time.
    auto payload = nlohmann::json::parse(q.payload);
    EXPECT_EQ(payload["id"], q.row_id);
    EXPECT_EQ(payload["device_id"], q.device_id);
    EXPECT_EQ(payload["client_updated_at"], q.client_updated_at);
    // The participants column arrives with step 11, so a payload written by step 10 can't contain
    // it.
    EXPECT_FALSE(payload.contains("participants"));
  }
  EXPECT_EQ(nlohmann::json::parse(with_notes.payload)["notes"], "agenda");
  // The line break comes back from JSON unchanged, so the notes were escaped and not trimmed.
  EXPECT_EQ(nlohmann::json::parse(line_break.payload)["notes"], "\n");

  auto stamps = query_all(**conn, "SELECT id || '=' || client_updated_at FROM meetings ORDER BY id",
                          [](Statement& st) { return st.text(0); });
  // The two queued meetings now carry the time of the step, the same as in their queue rows. The
  // others keep 3, 4 and 5. For the refused one this means its new time was not kept without a
  // queue row to go with it.
  const std::string now = std::to_string(with_notes.client_updated_at);
  EXPECT_THAT(stamps.value_or(std::vector<std::string>{}),
              ElementsAre("line-break=" + now, "no-notes=4", "refused=5", "spaces=3", "with-notes=" + now));
}

TEST_F(MigrationsTest, SummariesMadeOnThisDeviceBeforeTheMarkAreMarked) {
  {
    // Step 16 adds items_replaced, so both summaries exist before the column does and get their
    // value from the step.
    auto pool = stopped_after(15);
    exec(*pool, "INSERT INTO meetings (id, started_at) VALUES ('made', 1), ('pulled', 1)");
    // The generator stores its prompt's size; a summary taken over from the backend has none.
    exec(*pool, "INSERT INTO summaries (meeting_id, summary_text, model_used, prompt_tokens) "
                "VALUES ('made', 's', 'm', 12)");
    exec(*pool, "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('pulled', 's', 'm')");
  }
  auto [pool, lines] = open();
  ASSERT_TRUE(pool);
  EXPECT_THAT(lines, ElementsAreArray(lines_from(16)));
  // The summary with 12 prompt tokens is marked 1, and the one where they are NULL stays at 0.
  EXPECT_THAT(texts(*pool, "SELECT meeting_id || ' ' || items_replaced FROM summaries ORDER BY meeting_id"),
              ElementsAre("made 1", "pulled 0"));
}

// A pull recorded by an older build names no account: it stays, as no account's pull.
TEST_F(MigrationsTest, APullRecordedBeforeItsAccountWasKeptNamesNone) {
  {
    // Step 18 adds user_id, so this row is written while the table still has no such column.
    auto pool = stopped_after(17);
    exec(*pool, "INSERT INTO pull_progress (id, cursor, finished) VALUES (1, 'c1', 1)");
  }
  auto [pool, lines] = open();
  ASSERT_TRUE(pool);
  EXPECT_THAT(lines, ElementsAreArray(lines_from(18)));
  // Joining a NULL user_id with || would turn the whole text into NULL; COALESCE makes the missing
  // account visible as the word none. Cursor and finished must come through untouched.
  EXPECT_THAT(texts(*pool, "SELECT cursor || ' ' || finished || ' ' || COALESCE(user_id, 'none') FROM pull_progress"),
              ElementsAre("c1 1 none"));
}

TEST_F(MigrationsTest, FileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  const fs::path file = dir_ / "orvane.db";
  std::string bytes;
  // The text is 31 characters long, so 512 copies make 15872 bytes. That is far more than SQLite's
  // 100-byte header, and the file is refused for its content. An empty file would not do, since
  // SQLite takes that as a new database.
  for (int i = 0; i < 512; ++i) bytes += "not a database, just some text ";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is opened as a database.
  std::ofstream(file, std::ios::binary) << bytes;

  ::testing::internal::CaptureStderr();
  auto pool = open_database(url());
  auto lines = migration_lines(::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(pool.has_value());
  // The message passes on SQLite's own code and text; 26 is its code for a file that is not a
  // database.
  EXPECT_EQ(pool.error().message, "error returned from database: (code: 26) file is not a database");
  // The failure text is the same message behind a fixed opening that says which part of the start
  // went wrong.
  EXPECT_EQ(open_database_failure(pool.error()),
            "Failed to create transcript write pool / run migrations: "
            "error returned from database: (code: 26) file is not a database");
  EXPECT_THAT(lines, IsEmpty());  // no step was attempted

  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first argument keep this from being read as the declaration
  // of a function. The whole file is compared, so a changed header or an added page would be
  // noticed.
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, bytes);
}

}  // namespace
}  // namespace orvane::db
