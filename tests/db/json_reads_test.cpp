// The reads that write their JSON text straight from the columns, against the record
// reads and the record writers they stand for: the same text, row for row, and the same
// failure.
#include "db/json_reads.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "db/meeting_list.h"
#include "db/open.h"
#include "db/queries.h"
#include "db/search_index.h"
#include "records/meetings.h"
#include "records/transcript.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

using namespace std::string_literals;
using Text = std::optional<std::string>;

// The record read with its writer, as a result of the same type as the JSON read's.
template <class T, class Write>
Result<std::string> written(Result<T> rows, Write write) {
  // A failed read passes its error on untouched and the writer does not run, so expect_same can
  // compare the messages of both sides.
  if (!rows) return std::unexpected(rows.error());
  return write(*rows);
}

std::string describe(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

class JsonReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_database(dir_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;
  }
  // The pool is let go while dir_, which holds the database file, still exists.
  void TearDown() override { pool_.reset(); }

  template <class... Args>
  void execute(std::string_view sql, const Args&... args) {
    // The connection is taken for one statement and given back on return. An ASSERT in this helper
    // ends the helper alone, not the test that called it.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    // The db:: is needed: inside the class the plain name finds this member and not the free
    // function.
    auto r = db::execute(**conn, sql, args...);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // Success or failure must agree first, since the texts can be compared just when both sides have
  // one. On success the whole JSON text must be equal; on failure, the message.
  void expect_same(const Result<std::string>& ours, const Result<std::string>& theirs, const std::string& what) {
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << what << "\nours: " << describe(ours)
                                                    << "\nrecords: " << describe(theirs);
    if (ours) EXPECT_EQ(*ours, *theirs) << what;
    else EXPECT_EQ(ours.error().message, theirs.error().message) << what;
  }

  test::TestDir dir_;
  std::shared_ptr<Pool> pool_;
};

// Texts that the writer escapes or replaces, and UTF-8 it keeps.
const std::string kTexts[] = {
    "Weekly sync",
    "Quote \" and backslash \\ and slash /",
    "Tab\tnew line\ncarriage\rbell\x07 escape\x1b end\x7f",
    "NUL \0 inside"s,
    "Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9d\x84\x9e \xe4\xbc\x9a\xe8\xad\xb0",
    "Broken \xff byte, cut \xe2\x98 sequence, overlong \xc0\xaf, surrogate \xed\xa0\x80",
    "Long plain run of text that crosses several eight-byte words before its \"quote\" and after",
    "",
};

TEST_F(JsonReadsTest, MeetingReadsWriteTheRecordWritersText) {
  struct Row {
    std::string id;
    Text title;
    std::int64_t started_at;
    std::optional<std::int64_t> ended_at, duration_ms;
    std::string status;
    Text notes, folder_id, summary;
  };
  // These rows cover NULL in each column that allows it, times before zero and both ends of the
  // 64-bit range, where a hand-written number writer is most likely to differ.
  std::vector<Row> rows = {
      {"bare", std::nullopt, 5, std::nullopt, std::nullopt, "recording", std::nullopt, std::nullopt, std::nullopt},
      {"negative", "Before the epoch budget", -1000, -1, 0, "done", "", "", "budget"},
      {"large", "Budget", INT64_MAX, INT64_MIN, INT64_MAX, "done", std::nullopt, "f1", std::nullopt},
  };
  // The shifts by 3, 1 and 5 put different texts side by side in one row, so a column written in
  // another's place shows up. Odd rows go to folder f1.
  for (std::size_t i = 0; i < std::size(kTexts); ++i)
    rows.push_back({"t" + std::to_string(i), kTexts[i], 1000 + static_cast<std::int64_t>(i), 2000, 1000,
                    kTexts[(i + 3) % std::size(kTexts)], kTexts[(i + 1) % std::size(kTexts)],
                    i % 2 ? Text("f1") : Text(kTexts[(i + 5) % std::size(kTexts)]), "budget " + kTexts[i]});
  for (const Row& r : rows) {
    execute("INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, notes, folder_id) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            r.id, r.title, r.started_at, r.ended_at, r.duration_ms, r.status, r.notes, r.folder_id);
    // A row without a summary gets no entry at all, so both states of the summary flag are
    // compared.
    if (r.summary)
      execute("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES (?, ?, 'm')", r.id, *r.summary);
  }

  struct Page {
    std::int64_t limit, offset;
    std::optional<std::string_view> folder;
    std::size_t rows;
  };
  // The eight texts and the three rows above make 11 meetings. Folder "f1" holds "large" and the
  // four odd text rows, so 5. The empty folder name holds "negative" and t2, whose shifted text (2
  // + 5) % 8 is the empty one, so 2; NULL folders do not count there.
  const Page pages[] = {
      {100, 0, std::nullopt, rows.size()}, {3, 2, std::nullopt, 3}, {100, 0, "f1", 5},
      {100, 0, "", 2},                     {100, 0, "none", 0},     {10, 100, std::nullopt, 0},
  };
  for (const Page& p : pages) {
    const std::string what = "page " + std::to_string(p.limit) + "/" + std::to_string(p.offset) + " of " +
                             std::string(p.folder.value_or("every folder"));
    auto records = list_meeting_rows(*pool_, p.limit, p.offset, p.folder);
    ASSERT_TRUE(records.has_value()) << what;
    EXPECT_EQ(records->size(), p.rows) << what;
    // The records are moved away here, so their size has to be checked before this call.
    expect_same(meeting_list_json(*pool_, p.limit, p.offset, p.folder),
                written(std::move(records), records::write_meeting_list), what);
  }

  for (const Row& r : rows)
    expect_same(meeting_lookup_json(*pool_, r.id), written(get_meeting_row(*pool_, r.id), records::write_meeting_lookup),
                "lookup of " + r.id);
  // A meeting that does not exist is a success with the JSON value null, not an error.
  expect_same(meeting_lookup_json(*pool_, "nope"), "null"s, "lookup of a missing meeting");

  struct Search {
    std::string_view query;
    std::size_t hits;
  };
  // "budget" finds the title of "large", the summary of "negative" and the eight text rows, so 10.
  // The start of a word is enough: "caf" and "back" hit longer words. The quoted text is also the
  // notes of t0, yet just t1 is expected, so notes are not searched. A query with no word in it
  // finds nothing and does not fail.
  const Search searches[] = {
      {"budget", 10}, {"caf", 1}, {"quote and back", 1}, {"\xe4\xbc\x9a", 1}, {"nothing matches", 0}, {" \"* ", 0}, {"", 0},
  };
  for (const Search& q : searches) {
    const std::string what = "search for " + std::string(q.query);
    auto records = search_meeting_rows(*pool_, q.query, 20);
    ASSERT_TRUE(records.has_value()) << what;
    EXPECT_EQ(records->size(), q.hits) << what;
    expect_same(search_meetings_json(*pool_, q.query, 20), written(std::move(records), records::write_meeting_list),
                what);
  }
}

TEST_F(JsonReadsTest, TranscriptWritesTheRecordWritersText) {
  execute("INSERT INTO meetings (id, started_at, status) VALUES ('m', 0, 'done'), ('other', 0, 'done')");
  struct Row {
    std::string text;
    std::int64_t start_ms;
    Text speaker;
    std::int64_t filtered;
  };
  // Start times differ between all rows, so the order of the transcript is fixed. The third row is
  // marked as filtered and must not appear.
  std::vector<Row> rows = {
      {"before the start", -500, "you", 0},
      {"no speaker", 10, std::nullopt, 0},
      {"filtered out", 20, "them", 1},
      {"at the end", INT64_MAX, "Speaker 2", 0},
  };
  // Every third text, from the first on, has no speaker; the others take the text two places
  // further on.
  for (std::size_t i = 0; i < std::size(kTexts); ++i)
    rows.push_back({kTexts[i], 100 + static_cast<std::int64_t>(i), i % 3 ? Text(kTexts[(i + 2) % std::size(kTexts)])
                                                                         : std::nullopt,
                    0});
  for (const Row& r : rows)
    execute("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, filtered) "
            "VALUES ('m', ?, ?, 0, ?, ?)",
            r.text, r.start_ms, r.speaker, r.filtered);
  // This chunk would turn up in the transcript of "m" if the read ignored the meeting id.
  execute("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('other', 'x', 0, 0)");

  for (std::string_view id : {"m", "other", "nope"}) {
    auto records = read_transcript_chunks(*pool_, id);
    ASSERT_TRUE(records.has_value()) << id;
    // Four rows and eight texts make 12, less the filtered one: 11. The unknown id "nope" also has
    // to succeed, with an empty list.
    if (id == "m") EXPECT_EQ(records->size(), rows.size() - 1);
    expect_same(transcript_chunks_json(*pool_, id),
                written(std::move(records), records::write_transcript_chunk_list), "transcript of " + std::string(id));
  }
}

TEST_F(JsonReadsTest, AColumnOfAnotherTypeFailsAsTheRecordReadFails) {
  struct Case {
    const char* change;  // spoils one column (two: the first is reported)
    bool meeting;        // a column of the meeting reads, else of the transcript
  };
  // SQLite keeps a value that it cannot convert to the column's type: 'soon' stays text and 1.5
  // stays a real in an integer column, and a blob stays a blob in a text column. That is how a
  // wrong type gets into the table.
  const Case cases[] = {
      {"UPDATE meetings SET title = x'00ff'", true},
      {"UPDATE meetings SET started_at = 'soon'", true},
      {"UPDATE meetings SET ended_at = 'later', status = x'01'", true},
      {"UPDATE meetings SET duration_ms = 1.5", true},
      {"UPDATE meetings SET status = x'01'", true},
      {"UPDATE meetings SET notes = x'00ff'", true},
      {"UPDATE meetings SET folder_id = x'02'", true},
      {"UPDATE transcript_chunks SET text = x'00'", false},
      {"UPDATE transcript_chunks SET start_ms = 'zero', speaker = x'03'", false},
      {"UPDATE transcript_chunks SET speaker = x'03'", false},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh rows, or the damage of the case before would be reported
    // instead. The rows that name the meeting go before the meeting.
    execute("DELETE FROM transcript_chunks");
    execute("DELETE FROM summaries");
    execute("DELETE FROM meetings");
    execute("INSERT INTO meetings (id, title, started_at, status, folder_id) VALUES ('m', 'budget', 1, 'done', 'f')");
    // The summary holds the search word too, so the search still finds the meeting when its title
    // is the spoiled column.
    execute("INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m', 'budget', 'x')");
    execute("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) VALUES ('m', 'hello', 0, 0)");
    execute(c.change);

    // The order matters below: reads 0 to 2 use the meeting's columns, read 3 the transcript's.
    // theirs has to keep the same order.
    const Result<std::string> ours[] = {meeting_list_json(*pool_, 100, 0), search_meetings_json(*pool_, "budget", 20),
                                        meeting_lookup_json(*pool_, "m"), transcript_chunks_json(*pool_, "m")};
    const Result<std::string> theirs[] = {
        written(list_meeting_rows(*pool_, 100, 0), records::write_meeting_list),
        written(search_meeting_rows(*pool_, "budget", 20), records::write_meeting_list),
        written(get_meeting_row(*pool_, "m"), records::write_meeting_lookup),
        written(read_transcript_chunks(*pool_, "m"), records::write_transcript_chunk_list)};
    for (std::size_t i = 0; i < std::size(ours); ++i) {
      // A spoiled meeting column must fail reads 0, 1 and 2 and leave the transcript readable; a
      // spoiled chunk must fail read 3 alone.
      const bool spoiled = c.meeting ? i < 3 : i == 3;
      EXPECT_EQ(ours[i].has_value(), !spoiled) << c.change << ", read " << i << ": " << describe(ours[i]);
      expect_same(ours[i], theirs[i], std::string(c.change) + ", read " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace orvane::db
