/*
 * Checks how changes are queued for sync: the rows written to sync_queue, the ids given to
 * transcript chunks and the exact JSON text of the payloads. The fixture opens a database in a
 * directory of its own for each test and hands out leases on its pool; tests prepare rows with
 * plain SQL, call the function under test on a lease and read the result back. The last two tests
 * need no database, since the ids and payloads there are built from their arguments alone.
 */
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/open.h"
#include "db/sqlite.h"
#include "db/sync_queue.h"
#include "support/test_dir.h"
#include "util/time.h"
#include "util/uuid.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db::open_database(dir_.url());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null pool.
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;
  }
  void TearDown() override {
    // Lets go of the fixture's pool while the directory that holds the database still exists.
    pool_.reset();
  }

  db::Pool::Lease lease() {
    auto l = pool_->acquire();
    EXPECT_TRUE(l.has_value());
    return std::move(*l);
  }
  void exec(std::string_view sql) {
    // The lease is a temporary and ends with this statement, so the helper holds no connection
    // when it returns.
    auto r = lease()->exec(sql);
    // A failure here leaves only this helper: the calling test is marked as failed but runs on.
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }
  std::vector<SyncQueueRow> queue() {
    auto l = lease();
    // Selects all columns because read_sync_queue_row looks them up by name and fails on an absent
    // one.
    auto st = l->prepare("SELECT * FROM sync_queue ORDER BY id");
    EXPECT_TRUE(st.has_value());
    std::vector<SyncQueueRow> rows;
    while (true) {
      auto more = st->step();
      EXPECT_TRUE(more.has_value());
      // Ends on a failed step as well as after the last row; the error test comes first because a
      // failed result has no value to read.
      if (!more || !*more) break;
      auto row = read_sync_queue_row(*st);
      EXPECT_TRUE(row.has_value()) << row.error().message;
      if (row) rows.push_back(std::move(*row));
    }
    return rows;
  }

  // Declared before the pool, so it is destroyed after it.
  test::TestDir dir_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(QueueTest, EnqueueWritesOneDueRowVisibleAtOnceOutsideATransaction) {
  // Readings taken before and after the call bracket created_at, which the caller does not pass
  // in.
  const std::int64_t before = util::now_unix_ms();
  {
    // The block returns the lease before queue() acquires one, so the row is read back through a
    // separate lease with no commit by the test.
    auto l = lease();
    auto r = enqueue_sync_op(*l, "delete", "transcript_prune", "m1",
                             R"({"meeting_id":"m1","watermark":5})", "dev-1", 1234);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  const std::int64_t after = util::now_unix_ms();

  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.op, "delete");
  EXPECT_EQ(row.table_name, "transcript_prune");
  EXPECT_EQ(row.row_id, "m1");
  EXPECT_EQ(row.payload_json, R"({"meeting_id":"m1","watermark":5})");
  EXPECT_EQ(row.device_id, "dev-1");
  // The caller's time is stored as given, here 1234, independently of created_at.
  EXPECT_EQ(row.client_updated_at, 1234);
  EXPECT_GE(row.created_at, before);
  EXPECT_LE(row.created_at, after);
  EXPECT_EQ(row.attempts, 0);
  EXPECT_EQ(row.next_attempt_at, 0);
  EXPECT_EQ(row.last_error, std::nullopt);
}

TEST_F(QueueTest, IdsKeepGrowingAfterTheQueueWasEmptied) {
  auto l = lease();
  // The same table and row id each time: repeated operations are not merged, and the three rows
  // use up ids 1 to 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enqueue_sync_op(*l, "insert", "folders", "f", "{}", "d", i));
  ASSERT_TRUE(l->exec("DELETE FROM sync_queue"));
  ASSERT_TRUE(enqueue_sync_op(*l, "insert", "folders", "f", "{}", "d", 9));
  auto id = db::query_one(*l, "SELECT id FROM sync_queue", [](db::Statement& s) { return s.int64(0); });
  ASSERT_TRUE(id.has_value());
  // A plain SQLite rowid would start again at 1 in an emptied table; 4 shows that ids of deleted
  // rows are not reused.
  EXPECT_EQ(*id, 4);
}

TEST_F(QueueTest, AnOpOutsideTheThreeFailsAndTheProducerKeepsNeitherChangeNorRow) {
  exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m1', 'old', 1000, 'done')");
  {
    auto l = lease();
    // Declared after the lease, so it is destroyed first, while the connection is still held.
    auto tx = db::Transaction::begin(*l);
    ASSERT_TRUE(tx.has_value());
    // This change succeeds before the enqueue fails. A failed CHECK undoes only its own statement
    // in SQLite, so the new title is still pending and it takes the end of the transaction to
    // bring back 'old'.
    ASSERT_TRUE(db::execute(*l, "UPDATE meetings SET title = ? WHERE id = ?", "new", "m1"));
    auto r = enqueue_sync_op(*l, "upsert", "meetings", "m1", "{}", "dev", 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, HasSubstr("CHECK constraint failed"));
    // The producer gives up: its transaction goes without a commit.
  }
  EXPECT_TRUE(queue().empty());
  auto l = lease();
  auto title = db::query_one(*l, "SELECT title FROM meetings WHERE id = 'm1'",
                             [](db::Statement& s) { return s.text(0); });
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "old");
}

TEST_F(QueueTest, MeetingPayloadIsTheWholeRowWithKeysInByteOrder) {
  struct Case {
    const char* name;
    // "SELECT 1" leaves the meeting as inserted.
    const char* update;  // applied to the meeting m1 (id, started_at 1000, status 'done')
    const char* expected;
  };
  // Unset title, language, folder and times appear as null, while unset notes and participants
  // have no key at all. The cases with unusable participants share this text.
  const char* no_participants =
      R"({"client_updated_at":1700000000123,"device_id":"dev-1","duration_ms":null,"ended_at":null,)"
      R"("folder_id":null,"id":"m1","language":null,"started_at":1000,"status":"done","title":null})";
  // The full case also shows the participants being rewritten: Bo's keys are put in order, name
  // before self, and Cy's null self is dropped. The line feed in the notes comes out as \n, and
  // the non-ASCII letters stay as they are.
  const Case cases[] = {
      {"only the required columns", "SELECT 1", no_participants},
      {"every column",
       "UPDATE meetings SET title = 'Plan \"Q3\" – café', ended_at = 5000, duration_ms = 4000, "
       "folder_id = 'f1', language = 'pt', notes = 'a' || char(10) || 'b', "
       "participants = '[{\"name\":\"Ana\",\"self\":true},{\"self\":false,\"name\":\"Bo\"},"
       "{\"name\":\"Cy\",\"self\":null}]'",
       R"({"client_updated_at":1700000000123,"device_id":"dev-1","duration_ms":4000,"ended_at":5000,)"
       R"("folder_id":"f1","id":"m1","language":"pt","notes":"a\nb","participants":[{"name":"Ana","self":true},)"
       R"({"name":"Bo","self":false},{"name":"Cy"}],"started_at":1000,"status":"done","title":"Plan \"Q3\" – café"})"},
      {"empty notes stay", "UPDATE meetings SET notes = ''",
       R"({"client_updated_at":1700000000123,"device_id":"dev-1","duration_ms":null,"ended_at":null,)"
       R"("folder_id":null,"id":"m1","language":null,"notes":"","started_at":1000,"status":"done","title":null})"},
      // Participants that do not read as a non-empty list are left out.
      {"an empty list", "UPDATE meetings SET participants = '[]'", no_participants},
      {"no JSON", "UPDATE meetings SET participants = 'Ana, Bo'", no_participants},
      {"an object", "UPDATE meetings SET participants = '{\"name\":\"Ana\"}'", no_participants},
      {"an element without name", "UPDATE meetings SET participants = '[{\"self\":true}]'", no_participants},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM meetings");
    // A new row for each case, so no column set by an earlier case carries over. It is also the
    // only row, which is why the updates need no WHERE.
    exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 1000, 'done')");
    exec(c.update);
    // Taken after the exec helpers have returned their leases, and released at the end of each
    // pass.
    auto l = lease();
    auto payload = meeting_sync_payload(*l, "m1", "dev-1", 1700000000123);
    ASSERT_TRUE(payload.has_value()) << payload.error().message;
    EXPECT_EQ(*payload, c.expected);
  }
}

TEST_F(QueueTest, MeetingPayloadFailsForAMissingMeetingAndForAValueOfTheWrongType) {
  auto l = lease();
  auto missing = meeting_sync_payload(*l, "nope", "dev", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, db::kNoRows);

  // INTEGER affinity keeps a non-numeric text as text: it must not read as 0.
  ASSERT_TRUE(l->exec("INSERT INTO meetings (id, started_at, status) VALUES ('m1', 'soon', 'done')"));
  auto wrong = meeting_sync_payload(*l, "m1", "dev", 1);
  ASSERT_FALSE(wrong.has_value());
  // The error names the offending column.
  EXPECT_THAT(wrong.error().message, HasSubstr("started_at"));
}

TEST_F(QueueTest, MeetingPayloadOfADatabaseWithoutTheParticipantsColumn) {
  // The payload must come out as it does for a meeting whose participants are unset: a database
  // lacking the column is no error, and the notes are still included.
  exec("ALTER TABLE meetings DROP COLUMN participants");
  exec("INSERT INTO meetings (id, started_at, status, notes) VALUES ('m1', 1000, 'done', 'n')");
  auto l = lease();
  auto payload = meeting_sync_payload(*l, "m1", "unknown", 7);
  ASSERT_TRUE(payload.has_value()) << payload.error().message;
  EXPECT_EQ(*payload,
            R"({"client_updated_at":7,"device_id":"unknown","duration_ms":null,"ended_at":null,)"
            R"("folder_id":null,"id":"m1","language":null,"notes":"n","started_at":1000,"status":"done","title":null})");
}

TEST_F(QueueTest, QueueRowReadFailsOnAMissingColumnOrAWrongType) {
  auto l = lease();
  ASSERT_TRUE(enqueue_sync_op(*l, "insert", "folders", "f1", "{}", "dev", 1));
  {
    // Names every column the reader needs except last_error, so that one alone can cause the
    // failure. The block also ends this statement before the table is updated.
    auto st = l->prepare("SELECT id, op, table_name, row_id, payload_json, device_id, "
                         "client_updated_at, created_at, attempts, next_attempt_at FROM sync_queue");
    // A failed step counts as no row through value_or, and the && keeps a failed prepare from
    // being stepped.
    ASSERT_TRUE(st.has_value() && st->step().value_or(false));
    auto row = read_sync_queue_row(*st);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().message, "no column found for name: last_error");
  }
  // 'many' cannot be converted to a number, so it is stored as text. All columns are selected this
  // time, which leaves the type as the only thing wrong.
  ASSERT_TRUE(l->exec("UPDATE sync_queue SET attempts = 'many'"));
  auto st = l->prepare("SELECT * FROM sync_queue");
  ASSERT_TRUE(st.has_value() && st->step().value_or(false));
  auto row = read_sync_queue_row(*st);
  ASSERT_FALSE(row.has_value());
  EXPECT_THAT(row.error().message, HasSubstr("attempts"));
}

TEST(ChunkSyncId, IsTheVersion5UuidOfTheFourValues) {
  // A fixed literal pins the id: a change of namespace, separator or field order would give other
  // ids for the same chunks.
  EXPECT_EQ(chunk_sync_id("m1", 0, 900, "them"), "fd8fa655-ca71-52e9-95e5-8123422aafaf");
  // Texts go in unescaped, numbers in plain decimal with their sign, joined by "|".
  EXPECT_EQ(chunk_sync_id("m1", -5, 900, ""),
            util::uuid_v5(util::kTranscriptChunkNamespace, "m1|-5|900|"));

  // The third group must start with 5, the UUID version, and the fourth with 8, 9, a or b, the
  // variant bits.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Each later entry differs from the first in one of the four values, so an id that ignored a
  // value would appear twice.
  const std::vector<std::string> ids = {
      chunk_sync_id("m1", 0, 900, "them"), chunk_sync_id("m2", 0, 900, "them"),
      chunk_sync_id("m1", 1, 900, "them"), chunk_sync_id("m1", 0, 901, "them"),
      chunk_sync_id("m1", 0, 900, "you"),  chunk_sync_id("m1", 0, 900, ""),
  };
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, form)) << id;
  // The set drops duplicates; equal sizes mean that all ids are distinct.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // The same values give the same id again: nothing random or time-based goes in.
  EXPECT_EQ(chunk_sync_id("m1", 0, 900, "them"), ids[0]);
}

TEST(QueuedPayloads, AreWrittenByteForByte) {
  // The status is no argument; the function itself writes "recording".
  EXPECT_EQ(meeting_start_payload("m1", 1000, std::string("f1"), "dev", 1001),
            R"({"client_updated_at":1001,"device_id":"dev","folder_id":"f1","id":"m1","started_at":1000,"status":"recording"})");
  // A meeting without a folder keeps the key with null rather than losing it.
  EXPECT_EQ(meeting_start_payload("m1", 1000, std::nullopt, "dev", 1001),
            R"({"client_updated_at":1001,"device_id":"dev","folder_id":null,"id":"m1","started_at":1000,"status":"recording"})");
  // The argument holds a real line feed, while the raw string expects a backslash and an n.
  EXPECT_EQ(transcript_chunk_payload("c1", "m1", "Olá \"x\"\n", 0, 900, "them", "dev", 5),
            R"({"client_updated_at":5,"device_id":"dev","end_ms":900,"id":"c1","meeting_id":"m1",)"
            R"("speaker":"them","start_ms":0,"text":"Olá \"x\"\n"})");
  // One time, 9, fills both client_updated_at and generated_at.
  EXPECT_EQ(summary_payload("p1", "m1", "Sum", "user-edit", "dev", 9),
            R"({"client_updated_at":9,"device_id":"dev","generated_at":9,"id":"p1","meeting_id":"m1",)"
            R"("model_used":"user-edit","summary_text":"Sum"})");
  // A new item is written as not done, and a missing owner as null.
  EXPECT_EQ(action_item_payload("i1", "m1", "Do it", std::nullopt, "dev", 9),
            R"({"client_updated_at":9,"device_id":"dev","done":false,"id":"i1","meeting_id":"m1","owner":null,"text":"Do it"})");
  EXPECT_EQ(action_item_payload("i1", "m1", "Do it", std::string("Ana"), "dev", 9),
            R"({"client_updated_at":9,"device_id":"dev","done":false,"id":"i1","meeting_id":"m1","owner":"Ana","text":"Do it"})");
  // Only these two keys: unlike the other payloads, it carries neither device_id nor
  // client_updated_at.
  EXPECT_EQ(transcript_prune_payload("m1", 1700000000123),
            R"({"meeting_id":"m1","watermark":1700000000123})");
}

}  // namespace
}  // namespace orvane::db
