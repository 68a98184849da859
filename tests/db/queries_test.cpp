/*
 * Exercises the functions that read and change meetings, mostly by calling one and then looking at
 * the tables and at the sync_queue rows it left. A change to a meeting and the queue row that
 * announces it belong together: the tests check the payload text, which earlier queue rows are
 * replaced or kept, and that a failure leaves neither half behind. The fixture opens a fully
 * migrated database for each test, and its small helpers each borrow a connection for one
 * statement or query. Tests that expect no effect compare snapshot() before and after the call.
 */
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "db/queries.h"
#include "db/sync_queue.h"
#include "json/value.h"
#include "records/meetings.h"
#include "records/participants.h"
#include "records/transcript.h"
#include "support/test_dir.h"
#include "util/time.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The pool comes from open_database(), so the tests run against the schema after its migrations. A
// fatal failure in SetUp() makes GoogleTest skip the test body, so pool_ is set whenever a test
// runs.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_database(dir_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;
  }
  void TearDown() override {
    // Lets go of the pool while the directory object still exists. The member order below does the
    // same, as pool_ is declared last and destroyed first.
    pool_.reset();
  }

  // Hands the lease to the caller, and the connection stays on loan until that object is
  // destroyed. A test that keeps one while calling the other helpers needs a second connection
  // from the pool.
  Pool::Lease lease() {
    auto l = pool_->acquire();
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  void exec(std::string_view sql) {
    // The temporary lease lives to the end of this line, so the connection is already back in the
    // pool when the result is checked.
    auto r = lease()->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }
  // Gives -1 if the query fails. No COUNT can return that, so a comparison with an expected count
  // fails as well.
  std::int64_t count(std::string_view sql) {
    auto l = lease();
    auto n = query_one(*l, sql, [](Statement& s) { return s.int64(0); });
    EXPECT_TRUE(n.has_value()) << n.error().message;
    return n.value_or(-1);
  }
  std::int64_t meeting_updated_at(std::string_view id) {
    auto l = lease();
    auto v = query_one(*l, "SELECT client_updated_at FROM meetings WHERE id = ?",
                       [](Statement& s) { return s.int64(0); }, id);
    EXPECT_TRUE(v.has_value());
    return v.value_or(-1);
  }
  // Rows come back in id order, the order in which they were queued, and tests rely on this to
  // find the newest row at the end. A statement or step that fails just ends the list, so tests
  // check its size before they index into it.
  std::vector<db::SyncQueueRow> queue() {
    auto l = lease();
    auto st = l->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) rows.push_back(db::read_sync_queue_row(*st).value());
    return rows;
  }
  // Every row of the tables the writers touch, as text: equal snapshots mean nothing changed.
  std::string snapshot() {
    auto l = lease();
    std::string out;
    // Each query has a fixed order, and its text goes in as a heading, so a row can't be mistaken
    // for one of another table. A writer that touches a further table needs that table added here,
    // or its changes go unnoticed.
    for (const char* sql : {"SELECT * FROM meetings ORDER BY id", "SELECT * FROM transcript_chunks ORDER BY id",
                            "SELECT * FROM summaries ORDER BY id", "SELECT * FROM action_items ORDER BY id",
                            "SELECT * FROM decisions ORDER BY id", "SELECT * FROM sync_queue ORDER BY id"}) {
      auto st = l->prepare(sql);
      EXPECT_TRUE(st.has_value());
      out += sql;
      while (st && st->step().value_or(false)) {
        out += "\n ";
        // Columns are walked by number, so new columns are included without a change here. NULL is
        // written out as a word and so differs from an empty text.
        for (int c = 0; c < sqlite3_column_count(st->raw()); ++c)
          out += (st->is_null(c) ? std::string("NULL") : st->text(c)) + "|";
      }
      out += "\n";
    }
    return out;
  }
  // Meeting m1 with notes, a summary, a transcript chunk and one pending change.
  void seed() {
    // The time of 10 lies far in the past, so any stamp taken from the clock is larger. The tables
    // must hold no m1 when this is called.
    exec("INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, device_id, "
         "client_updated_at, notes) VALUES ('m1', 'Old', 1000, 5000, 4000, 'done', 'dev', 10, 'old notes')");
    exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m1', 'S', 'gpt-x')");
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker) "
         "VALUES ('m1', 'hello', 0, 900, 'you')");
    exec("INSERT INTO decisions (meeting_id, text, extracted_at) VALUES ('m1', 'ship it', 1)");
    // This pending update shows how each writer treats changes already waiting: some replace them,
    // others add to them.
    exec("INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, "
         "created_at) VALUES ('update', 'meetings', 'm1', '{}', 'dev', 10, 10)");
  }

  test::TestDir dir_;
  std::shared_ptr<Pool> pool_;
};

// ---- Readers -------------------------------------------------------------------------

TEST_F(QueriesTest, GetMeetingRowReadsTheRowWithItsSummaryFlag) {
  exec("INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, notes, folder_id) "
       "VALUES ('m1', 'T', 1000, 5000, 4000, 'done', 'n', 'f1')");
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m2', 2000, 'recording')");

  // An id that doesn't exist is a success with an empty value, not an error.
  auto none = get_meeting_row(*pool_, "nope");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Compares the row in its written JSON form, which covers field names, order and nulls in one
  // check. If the read fails, the empty text returned here can't match.
  auto written = [&](std::string_view id) {
    auto row = get_meeting_row(*pool_, id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? records::write_meeting_list_item(**row) : std::string();
  };
  EXPECT_EQ(written("m1"),
            R"({"id":"m1","title":"T","startedAt":1000,"endedAt":5000,"durationMs":4000,"status":"done",)"
            R"("hasSummary":false,"notes":"n","folderId":"f1"})");
  EXPECT_EQ(written("m2"),
            R"({"id":"m2","title":null,"startedAt":2000,"endedAt":null,"durationMs":null,"status":"recording",)"
            R"("hasSummary":false,"notes":null,"folderId":null})");
  exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m1', 'S', 'x')");
  EXPECT_THAT(written("m1"), HasSubstr(R"("hasSummary":true)"));
  EXPECT_THAT(written("m2"), HasSubstr(R"("hasSummary":false)"));

  // SQLite keeps text in an integer column when it can't be converted, so this stores a value of
  // the wrong type. The read must fail and name the column; it must not pass the value off as 0 or
  // null.
  exec("UPDATE meetings SET ended_at = 'later' WHERE id = 'm2'");
  auto bad = get_meeting_row(*pool_, "m2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("ended_at"));
}

TEST_F(QueriesTest, TranscriptChunksAreTheUnfilteredRowsByStartTime) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 0, 'done'), ('m2', 0, 'done')");
  // Inserted out of order, with a filtered row whose time falls between two kept ones, a row
  // without a speaker, and a row of another meeting that starts earliest of all.
  exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, filtered) VALUES "
       "('m1', 'b', 2000, 2500, 'you', 0), ('m1', 'a', 1000, 1500, 'them', 0), "
       "('m1', 'dropped', 1200, 1300, 'you', 1), ('m1', 'c', 3000, 3500, NULL, 0), "
       "('m2', 'other', 500, 900, 'you', 0)");
  auto chunks = read_transcript_chunks(*pool_, "m1");
  ASSERT_TRUE(chunks.has_value()) << chunks.error().message;
  // Sorted by start time this gives 1000, 2000 and 3000. The filtered row at 1200 and the other
  // meeting's row at 500 are absent, and the NULL speaker is written as unknown.
  EXPECT_EQ(records::write_transcript_chunk_list(*chunks),
            R"([{"text":"a","startMs":1000,"speaker":"them"},{"text":"b","startMs":2000,"speaker":"you"},)"
            R"({"text":"c","startMs":3000,"speaker":"unknown"}])");
  auto empty = read_transcript_chunks(*pool_, "nope");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(QueriesTest, JsonColumnsReadAsListsAndAnythingElseAsEmpty) {
  // The same stored value goes into both columns, and each reader gives its own result for it. A
  // list that suits one reader comes out empty from the other.
  struct Case {
    const char* stored;  // SQL literal
    const char* participants;
    const char* timeline;
  };
  // NULL, broken JSON and a lone object all read as an empty list without an error. In the last
  // row the null under open is kept as null and does not become an empty list.
  const Case cases[] = {
      {"NULL", "[]", "[]"},
      {"'not json'", "[]", "[]"},
      {"'[]'", "[]", "[]"},
      {"'{\"name\":\"Ana\"}'", "[]", "[]"},
      {"'[{\"name\":\"Ana\",\"self\":true},{\"name\":\"Bo\"}]'", R"([{"name":"Ana","self":true},{"name":"Bo"}])",
       "[]"},
      {"'[{\"t\":0,\"open\":[\"Ana\"]},{\"t\":5,\"open\":null}]'", "[]", R"([{"t":0,"open":["Ana"]},{"t":5,"open":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case uses the id m1 again, so the row of the previous one has to go first.
    exec("DELETE FROM meetings");
    exec(std::string("INSERT INTO meetings (id, started_at, status, participants, speaker_timeline) "
                     "VALUES ('m1', 0, 'done', ") + c.stored + ", " + c.stored + ")");
    auto p = read_participants(*pool_, "m1");
    auto t = read_speaker_timeline(*pool_, "m1");
    ASSERT_TRUE(p.has_value() && t.has_value());
    EXPECT_EQ(records::write_participants_text(*p), c.participants);
    EXPECT_EQ(records::write_speaker_timeline_text(*t), c.timeline);
  }
  // A meeting that doesn't exist reads like one with nothing stored: two empty lists and no error.
  auto p = read_participants(*pool_, "nope");
  auto t = read_speaker_timeline(*pool_, "nope");
  ASSERT_TRUE(p.has_value() && t.has_value());
  EXPECT_TRUE(p->empty());
  EXPECT_TRUE(t->empty());
}

// ---- delete_meeting_cascade ----------------------------------------------------------

TEST_F(QueriesTest, DeleteRemovesTheMeetingEverywhereAndQueuesOneDelete) {
  // Both meetings get the same set of dependent rows. m2 is there to show that the deletion stays
  // within m1.
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 0, 'done'), ('m2', 0, 'done')");
  for (const char* m : {"m1", "m2"}) {
    // The id in its SQL quotes, so it can be pasted into the statements. The job ids are built
    // from it in SQL: 'job-' || 'm1' gives job-m1.
    const std::string id = std::string("'") + m + "'";
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES (" + id + ", 't', 0, 9)");
    // The chunk ids are assigned by the database, so the embeddings take theirs from the chunks
    // just inserted.
    exec("INSERT INTO chunk_embeddings (chunk_id, model, embedding) "
         "SELECT id, 'e', x'00' FROM transcript_chunks WHERE meeting_id = " + id);
    exec("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES (" + id + ", 's', 'x')");
    exec("INSERT INTO action_items (meeting_id, text) VALUES (" + id + ", 'a')");
    exec("INSERT INTO decisions (meeting_id, text, extracted_at) VALUES (" + id + ", 'd', 1)");
    exec("INSERT INTO transcription_jobs (id, meeting_id, mic_wav_path, sys_wav_path, language, device_id, "
         "created_at, updated_at) VALUES ('job-' || " + id + ", " + id + ", 'a', 'b', 'en', 'dev', 1, 1)");
    exec("INSERT INTO transcription_chunk_results (job_id, track, chunk_index, offset_ms, segments_json, "
         "created_at) VALUES ('job-' || " + id + ", 'mic', 0, 0, '[]', 1)");
  }
  // The first three rows name m1 as their row_id and must go, whichever table they are for. The
  // chunk's payload is empty and doesn't name a meeting, so nothing ties it to m1 and it stays.
  exec("INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
       "VALUES ('update', 'meetings', 'm1', '{}', 'd', 1, 1), ('update', 'summaries', 'm1', '{}', 'd', 1, 1), "
       "('delete', 'transcript_prune', 'm1', '{}', 'd', 1, 1), ('insert', 'transcript_chunks', 'chunk-of-m1', '{}', 'd', 1, 1), "
       "('update', 'meetings', 'm2', '{}', 'd', 1, 1)");

  const std::int64_t before = util::now_unix_ms();
  auto r = delete_meeting_cascade(*pool_, "m1", "dev-9");
  const std::int64_t after = util::now_unix_ms();
  ASSERT_TRUE(r.has_value()) << r.error().message;

  for (const char* table : {"meetings WHERE id", "transcript_chunks WHERE meeting_id", "summaries WHERE meeting_id",
                            "action_items WHERE meeting_id", "decisions WHERE meeting_id",
                            "transcription_jobs WHERE meeting_id", "transcription_chunk_results WHERE job_id"}) {
    SCOPED_TRACE(table);
    // Builds the start of the condition; the id and closing quote follow below. Chunk results are
    // found by job, which gives job_id = 'job-m1', while the other tables use the meeting's id
    // itself.
    const std::string where = std::string(table) + (std::string(table).ends_with("job_id") ? " = 'job-" : " = '");
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + where + "m1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + where + "m2'"), 1);
  }
  // One embedding is left, that of m2's chunk. The table has no meeting column, so it is counted
  // as a whole.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_embeddings"), 1);

  auto rows = queue();
  // Two of the five old rows remain, followed by the new delete, which has the highest id and so
  // comes last.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row_id, "chunk-of-m1");  // a chunk is queued under its own identifier
  EXPECT_EQ(rows[1].row_id, "m2");
  EXPECT_EQ(rows[2].op, "delete");
  EXPECT_EQ(rows[2].table_name, "meetings");
  EXPECT_EQ(rows[2].row_id, "m1");
  EXPECT_EQ(rows[2].payload_json, "{}");
  EXPECT_EQ(rows[2].device_id, "dev-9");
  EXPECT_GE(rows[2].client_updated_at, before);
  EXPECT_LE(rows[2].client_updated_at, after);
}

TEST_F(QueriesTest, DeleteDropsTheQueuedChangesOfTheMeetingsChildrenByThePayloadsMeetingId) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 0, 'done')");
  // Here the payloads decide. c1 and a1 name m1 as their meeting, c2 names another one, c3
  // contains the letters m1 but isn't JSON, and a2 holds a number in place of the id.
  exec("INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
       "VALUES ('insert', 'transcript_chunks', 'c1', '{\"id\":\"c1\",\"meeting_id\":\"m1\"}', 'd', 1, 1), "
       "('insert', 'action_items', 'a1', '{\"meeting_id\":\"m1\",\"text\":\"t\"}', 'd', 1, 1), "
       "('insert', 'transcript_chunks', 'c2', '{\"meeting_id\":\"m2\"}', 'd', 1, 1), "
       "('insert', 'transcript_chunks', 'c3', 'not json m1', 'd', 1, 1), "
       "('insert', 'action_items', 'a2', '{\"meeting_id\":1}', 'd', 1, 1)");
  auto r = delete_meeting_cascade(*pool_, "m1", "dev");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::vector<std::string> left;
  for (const auto& row : queue()) left.push_back(row.row_id);
  // The last entry, m1, is the delete queued by the call itself. That c3 survives also shows that
  // one unreadable payload doesn't make the whole deletion fail.
  EXPECT_EQ(left, (std::vector<std::string>{"c2", "c3", "a2", "m1"}));
}

TEST_F(QueriesTest, DeletingAnUnknownMeetingOrWithADependentTableMissingStillQueuesTheDelete) {
  exec("INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
       "VALUES ('update', 'meetings', 'ghost', '{}', 'd', 1, 1)");
  // The meeting isn't in the table, yet the delete is queued and takes the place of the update
  // that was waiting.
  ASSERT_TRUE(delete_meeting_cascade(*pool_, "ghost", "dev"));
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "delete");
  EXPECT_EQ(rows[0].row_id, "ghost");

  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 0, 'done')");
  // A dependent table that is missing is passed over and the deletion still completes. The next
  // test has the opposite case, a failure that ends the transaction.
  exec("DROP TABLE decisions");
  auto r = delete_meeting_cascade(*pool_, "m1", "dev");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_queue WHERE op = 'delete' AND row_id = 'm1'"), 1);
}

TEST_F(QueriesTest, ADependentDeleteThatRollsTheTransactionBackEndsTheDeletion) {
  seed();
  // Passing over this failure would let the later statements commit one by one, the
  // meeting's deletion among them, while the operation reports a failure.
  exec("CREATE TRIGGER keep_decisions BEFORE DELETE ON decisions BEGIN "
       "SELECT RAISE(ROLLBACK, 'decisions are kept'); END");
  const std::string before = snapshot();
  auto r = delete_meeting_cascade(*pool_, "m1", "dev");
  ASSERT_FALSE(r.has_value());
  // SQLite's extended code for a constraint raised by a trigger: 19 + 7 * 256 = 1811.
  EXPECT_EQ(r.error().message, "error returned from database: (code: 1811) decisions are kept");
  EXPECT_EQ(snapshot(), before);
}

// ---- set_meeting_title ---------------------------------------------------------------

TEST_F(QueriesTest, SetTitleStoresItAsGivenAndQueuesTheWholeMeeting) {
  seed();
  // Removes the pending update from seed(), so the count at the end covers only the two calls made
  // here.
  exec("DELETE FROM sync_queue");
  // An empty title is stored as empty text, not as NULL, and the spaces around the second one are
  // kept.
  for (const char* title : {"", "  Weekly sync  "}) {
    SCOPED_TRACE(title);
    const std::int64_t before = util::now_unix_ms();
    auto r = set_meeting_title(*pool_, "m1", title, "dev-2");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::int64_t at = meeting_updated_at("m1");
    EXPECT_GE(at, before);

    auto rows = queue();
    ASSERT_FALSE(rows.empty());
    const auto& row = rows.back();
    EXPECT_EQ(row.op, "update");
    EXPECT_EQ(row.table_name, "meetings");
    EXPECT_EQ(row.row_id, "m1");
    EXPECT_EQ(row.device_id, "dev-2");
    EXPECT_EQ(row.client_updated_at, at);
    // The payload holds the whole meeting, not just the title, with its keys in alphabetical
    // order. The device is the one passed to the call, dev-2, although the meeting was created
    // with dev.
    EXPECT_EQ(row.payload_json,
              R"({"client_updated_at":)" + std::to_string(at) +
                  R"(,"device_id":"dev-2","duration_ms":4000,"ended_at":5000,"folder_id":null,"id":"m1",)"
                  R"("language":null,"notes":"old notes","started_at":1000,"status":"done","title":")" +
                  title + R"("})");
  }
  // Two calls leave two rows. Unlike a change of notes, a new title doesn't replace the updates
  // that are already waiting.
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(QueriesTest, SetTitleOfAnUnknownMeetingFailsWithNoRowsAndQueuesNothing) {
  auto r = set_meeting_title(*pool_, "nope", "T", "dev");
  ASSERT_FALSE(r.has_value());
  // An unknown meeting is an error here, whereas update_meeting_notes_row() takes the same case as
  // a success that changes nothing.
  EXPECT_EQ(r.error().message, kNoRows);
  EXPECT_TRUE(queue().empty());
}

// ---- insert_transcript_chunk ---------------------------------------------------------

TEST_F(QueriesTest, AKeptChunkIsStoredAndQueuedUnderItsSyncIdAFilteredOneOnlyStored) {
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 0, 'done')");
  // The non-ASCII letter shows that text reaches both the table and the payload as it is, without
  // being turned into an escape.
  NewTranscriptChunk kept{.meeting_id = "m1", .text = "Olá", .start_ms = 100, .end_ms = 900,
                          .speaker = "them", .device_id = "dev", .client_updated_at = 77};
  ASSERT_TRUE(insert_transcript_chunk(*pool_, kept));
  // Same meeting, times and speaker as the kept chunk, so the only differences that matter are the
  // text and the filtered flag.
  NewTranscriptChunk dropped = kept;
  dropped.text = "uh";
  dropped.filtered = true;
  ASSERT_TRUE(insert_transcript_chunk(*pool_, dropped));

  // Kept while queue() below borrows another connection from the pool.
  auto l = lease();
  auto rows = query_all(*l, "SELECT text, start_ms, end_ms, speaker, is_final, device_id, client_updated_at, "
                            "filtered FROM transcript_chunks ORDER BY id",
                        [](Statement& s) {
                          std::string out;
                          for (int c = 0; c < 8; ++c) out += s.text(c) + "|";
                          return out;
                        });
  ASSERT_TRUE(rows.has_value());
  // The columns follow the SELECT: text, start, end, speaker, is_final, device, time, filtered.
  // is_final is 1 although the test never sets it, and only the last value tells the two kinds
  // apart.
  EXPECT_EQ(*rows, (std::vector<std::string>{"Olá|100|900|them|1|dev|77|0|", "uh|100|900|them|1|dev|77|1|"}));

  auto queued = queue();
  ASSERT_EQ(queued.size(), 1u);
  // The id is worked out from the meeting, the two times and the speaker. The test can therefore
  // compute it again, and it doesn't depend on the row number in the table.
  const std::string id = db::chunk_sync_id("m1", 100, 900, "them");
  EXPECT_EQ(queued[0].op, "insert");
  EXPECT_EQ(queued[0].table_name, "transcript_chunks");
  EXPECT_EQ(queued[0].row_id, id);
  EXPECT_EQ(queued[0].device_id, "dev");
  // The time is the one handed in, 77, and not a reading of the clock.
  EXPECT_EQ(queued[0].client_updated_at, 77);
  EXPECT_EQ(queued[0].payload_json,
            R"({"client_updated_at":77,"device_id":"dev","end_ms":900,"id":")" + id +
                R"(","meeting_id":"m1","speaker":"them","start_ms":100,"text":"Olá"})");
}

// ---- update_meeting_notes_row --------------------------------------------------------

TEST_F(QueriesTest, NotesThatChangeReplaceThePendingMeetingUpdatesWithOne) {
  seed();
  // With the row from seed() there are now two pending updates of the meeting and one of its
  // summary. Only the first kind may be replaced.
  exec("INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
       "VALUES ('update', 'meetings', 'm1', '{}', 'dev', 11, 11), ('update', 'summaries', 'm1', '{}', 'dev', 11, 11)");

  // The same notes: nothing stored, nothing queued or dropped.
  const std::string before = snapshot();
  ASSERT_TRUE(update_meeting_notes_row(*pool_, "m1", "old notes", "dev"));
  EXPECT_EQ(snapshot(), before);
  // An unknown meeting is accepted without an error and leaves no trace in the tables or the
  // queue.
  ASSERT_TRUE(update_meeting_notes_row(*pool_, "nope", "x", "dev"));
  EXPECT_EQ(snapshot(), before);

  ASSERT_TRUE(update_meeting_notes_row(*pool_, "m1", "new notes", "dev-3"));
  const std::int64_t at = meeting_updated_at("m1");
  EXPECT_GT(at, 10);
  auto rows = queue();
  // Three rows were waiting. Both meeting updates are gone, the summary's is still there, and the
  // one new update comes after it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].table_name, "summaries");
  EXPECT_EQ(rows[1].table_name, "meetings");
  EXPECT_EQ(rows[1].op, "update");
  EXPECT_EQ(rows[1].client_updated_at, at);
  EXPECT_THAT(rows[1].payload_json, HasSubstr(R"("device_id":"dev-3")"));
  EXPECT_THAT(rows[1].payload_json, HasSubstr(R"("notes":"new notes")"));

  // NULL notes differ from the empty text, which is stored as such.
  exec("UPDATE meetings SET notes = NULL");
  // Going from NULL to empty text counts as a change, so this stores the text and queues it.
  ASSERT_TRUE(update_meeting_notes_row(*pool_, "m1", "", "dev"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE notes = ''"), 1);
  rows = queue();
  // Still two rows, because the update queued for the earlier notes was replaced in turn.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1].payload_json, HasSubstr(R"("notes":"")"));
}

// ---- update_summary_text_row ---------------------------------------------------------

TEST_F(QueriesTest, SummaryTextEditsAreQueuedEachWithItsOwnPayloadId) {
  seed();
  // A meeting without a summary, to see what an edit does when there is no row to change.
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('bare', 0, 'done')");
  exec("DELETE FROM sync_queue");

  ASSERT_TRUE(update_summary_text_row(*pool_, "m1", "Edited", "dev"));
  ASSERT_TRUE(update_summary_text_row(*pool_, "m1", "Edited again", "dev"));
  ASSERT_TRUE(update_summary_text_row(*pool_, "bare", "From scratch", "dev"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = 'm1' AND summary_text = 'Edited again'"), 1);
  // The edit creates no local summary, but it is queued all the same, as the third row below
  // shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM summaries WHERE meeting_id = 'bare'"), 0);

  auto rows = queue();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    EXPECT_EQ(row.op, "update");
    EXPECT_EQ(row.table_name, "summaries");
    auto v = json::parse_value(row.payload_json);
    ASSERT_TRUE(v.has_value());
    // The id inside the payload is made anew for each edit and can't be known beforehand. It is
    // read from the payload and used to build the text that the whole payload must equal.
    ids.push_back((*v)["id"].get<std::string>());
    // The model name comes from the stored summary, gpt-x for m1. Where there is no summary it is
    // user-edit.
    const std::string expected = db::summary_payload(
        ids.back(), row.row_id, (*v)["summary_text"].get<std::string>(),
        row.row_id == "m1" ? "gpt-x" : "user-edit", "dev", row.client_updated_at);
    EXPECT_EQ(row.payload_json, expected);
  }
  EXPECT_EQ(rows[1].row_id, "m1");
  EXPECT_THAT(rows[1].payload_json, HasSubstr(R"("summary_text":"Edited again")"));
  EXPECT_EQ(rows[2].row_id, "bare");
  // Two edits of one summary carry different ids, and neither replaces the other in the queue.
  EXPECT_NE(ids[0], ids[1]);
}

// ---- Atomicity of the writers --------------------------------------------------------

TEST_F(QueriesTest, AWriterWhoseQueueRowOrCommitFailsLeavesNothing) {
  // Pairs a writer with a name for the trace, so one loop can put each of them through the same
  // faults. A new function that both changes rows and queues one belongs in this list.
  struct Writer {
    const char* name;
    std::function<Result<>(Pool&)> run;
  };
  const Writer writers[] = {
      {"set_meeting_title", [](Pool& p) { return set_meeting_title(p, "m1", "New", "dev"); }},
      {"insert_transcript_chunk",
       [](Pool& p) {
         return insert_transcript_chunk(p, {.meeting_id = "m1", .text = "hi", .start_ms = 0, .end_ms = 900,
                                            .speaker = "you", .device_id = "dev", .client_updated_at = 5});
       }},
      {"delete_meeting_cascade", [](Pool& p) { return delete_meeting_cascade(p, "m1", "dev"); }},
      {"update_meeting_notes_row", [](Pool& p) { return update_meeting_notes_row(p, "m1", "new", "dev"); }},
      {"update_summary_text_row", [](Pool& p) { return update_summary_text_row(p, "m1", "new", "dev"); }},
  };
  // SQL that sets up a failure, SQL that takes it away again, and the error the writer must pass
  // on. The second has to undo the first completely, because the database is used again for the
  // next pair.
  struct Fault {
    const char* name;
    const char* install;
    const char* remove;
    const char* message;
  };
  // The two faults strike at different moments. The first stops the insert into the queue, after a
  // writer may already have changed other rows; the second lets that insert through and fails only
  // when the transaction is committed.
  const Fault faults[] = {
      {"queue row refused",
       "CREATE TRIGGER refuse_queue BEFORE INSERT ON sync_queue BEGIN SELECT RAISE(ABORT, 'queue refused'); END",
       "DROP TRIGGER refuse_queue", "error returned from database: (code: 1811) queue refused"},
      // The statements all succeed; the deferred foreign key fails the commit itself.
      {"commit refused",
       "CREATE TABLE commit_blocker (meeting_id TEXT REFERENCES meetings(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER block_commit AFTER INSERT ON sync_queue BEGIN "
       "INSERT INTO commit_blocker VALUES ('no such meeting'); END",
       "DROP TRIGGER block_commit; DROP TABLE commit_blocker",
       "error returned from database: (code: 787) FOREIGN KEY constraint failed"},
  };
  for (const Writer& w : writers) {
    // Five writers with two faults each make ten rounds on one database.
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(w.name) + ", " + f.name);
      // Clears what the previous round left, with the rows that belong to a meeting removed before
      // the meeting itself.
      for (const char* t : {"sync_queue", "decisions", "transcript_chunks", "summaries", "meetings"})
        exec(std::string("DELETE FROM ") + t);
      seed();
      // The fault goes in after seed(), which inserts a queue row of its own and would run into
      // it.
      exec(f.install);
      const std::string before = snapshot();
      auto r = w.run(*pool_);
      ASSERT_FALSE(r.has_value());
      // The exact message shows that the writer failed because of the fault and not for some other
      // reason. In the second case 787 is SQLite's code for a foreign key: 19 + 3 * 256.
      EXPECT_EQ(r.error().message, f.message);
      // Nothing may remain: no changed row, no new queue row, and no pending row dropped.
      EXPECT_EQ(snapshot(), before);

      exec(f.remove);  // without the fault the same call changes rows and queues one
      auto ok = w.run(*pool_);
      ASSERT_TRUE(ok.has_value()) << ok.error().message;
      EXPECT_NE(snapshot(), before);
    }
  }
}

}  // namespace
}  // namespace orvane::db
