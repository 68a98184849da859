/*
 * Checks the paged list of meetings against a small database that is filled anew for each test.
 * SetUp stores seven meetings whose start times, folders and empty columns are chosen so that each
 * test can name the exact rows it expects. The order, paging and folder tests go through ids(),
 * which reduces a page to its ids; the other two look at the rows or the error themselves. Adding
 * a meeting to SetUp changes the expected lists and counts in most of them.
 */
#include "db/meeting_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/open.h"
#include "db/pool.h"
#include "support/test_dir.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class MeetingListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_database(dir_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message;
    pool_ = *pool;

    // Started out of insertion order, so the order of the list is the statement's.
    struct Row { const char* id; std::int64_t started_at; std::optional<std::string> folder_id; };
    // m4 has the empty text as its folder and m1 has none at all; the folder test depends on that
    // difference.
    const Row rows[] = {
        {"m3", 3000, "f1"}, {"m1", 1000, std::nullopt}, {"m5", 5000, "f1"},
        {"m2", 2000, "f2"}, {"m4", 4000, ""},           {"m6", 6000, "f1"},
    };
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.has_value());
    for (const Row& r : rows)
      ASSERT_TRUE(execute(**conn,
                          "INSERT INTO meetings (id, title, started_at, ended_at, duration_ms, status, notes, folder_id) "
                          "VALUES (?, 'Title ' || ?, ?, ? + 60000, 60000, 'done', 'notes', ?)",
                          r.id, r.id, r.started_at, r.started_at, r.folder_id));
    // Just the id, start and status are given, so the other columns the list reads are NULL. Its
    // start of 0 makes it the last of the list.
    ASSERT_TRUE(execute(**conn, "INSERT INTO meetings (id, started_at, status) VALUES ('m0', 0, 'recording')"));
    ASSERT_TRUE(execute(**conn,
                        "INSERT INTO summaries (meeting_id, summary_text, model_used) VALUES ('m5', 'text', 'model')"));
  }
  void TearDown() override {
    pool_.reset();
  }

  std::vector<std::string> ids(std::int64_t limit, std::int64_t offset,
                               std::optional<std::string_view> folder = std::nullopt) {
    auto rows = list_meeting_rows(*pool_, limit, offset, folder);
    // A failed read is reported here and then gives an empty list, so the caller's own comparison
    // may fail as well.
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::string> out;
    if (rows)
      for (const auto& item : *rows) out.push_back(item.id);
    return out;
  }

  test::TestDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(MeetingListTest, ListsNewestFirstPageByPage) {
  EXPECT_THAT(ids(100, 0), ElementsAre("m6", "m5", "m4", "m3", "m2", "m1", "m0"));
  EXPECT_THAT(ids(2, 0), ElementsAre("m6", "m5"));
  EXPECT_THAT(ids(2, 2), ElementsAre("m4", "m3"));
  // Five of the seven are skipped, so two are left although three were asked for.
  EXPECT_THAT(ids(3, 5), ElementsAre("m1", "m0"));
  // An offset equal to the number of rows is an empty page, not an error.
  EXPECT_THAT(ids(100, 7), IsEmpty());
}

// No folder means no filter, while the empty text matches m4 alone and leaves out m1 and m0, whose
// folder is NULL. "F1" finds nothing because case counts.
TEST_F(MeetingListTest, FolderFilterMatchesTheFolderIdExactly) {
  struct Case {
    std::optional<std::string_view> folder;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, {"m6", "m5", "m4", "m3", "m2", "m1", "m0"}},
      {"f1", {"m6", "m5", "m3"}},
      {"f2", {"m2"}},
      {"", {"m4"}},  // the empty text is a folder identifier like any other
      {"F1", {}},
      {"missing", {}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(ids(100, 0, c.folder), ElementsAreArray(c.ids)) << (c.folder ? *c.folder : "(none)");
  // The offset counts within the folder: of m6, m5 and m3 the first is skipped. Counted over the
  // full list, it would not skip m6 for this reason.
  EXPECT_THAT(ids(1, 1, "f1"), ElementsAre("m5"));
}

TEST_F(MeetingListTest, FillsEveryFieldFromTheRow) {
  auto rows = list_meeting_rows(*pool_, 100, 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 7u);
  // m6 is newer, so m5 is at index 1. It is the one meeting with a summary.
  const auto& m5 = (*rows)[1];
  EXPECT_EQ(m5.id, "m5");
  EXPECT_EQ(m5.title, "Title m5");
  EXPECT_EQ(m5.started_at, 5000);
  // The start of 5000 plus the 60000 added by the insert.
  EXPECT_EQ(m5.ended_at, 65000);
  EXPECT_EQ(m5.duration_ms, 60000);
  EXPECT_EQ(m5.status, "done");
  EXPECT_TRUE(m5.has_summary);
  EXPECT_EQ(m5.notes, "notes");
  EXPECT_EQ(m5.folder_id, "f1");
  EXPECT_FALSE((*rows)[0].has_summary);

  const auto& m0 = rows->back();
  EXPECT_EQ(m0.id, "m0");
  EXPECT_EQ(m0.title, std::nullopt);
  EXPECT_EQ(m0.ended_at, std::nullopt);
  EXPECT_EQ(m0.duration_ms, std::nullopt);
  EXPECT_EQ(m0.status, "recording");
  EXPECT_FALSE(m0.has_summary);
  EXPECT_EQ(m0.notes, std::nullopt);
  EXPECT_EQ(m0.folder_id, std::nullopt);
}

TEST_F(MeetingListTest, AValueOfAnotherTypeFailsTheList) {
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value());
  // The text cannot become a number, so SQLite stores it as it is. One such row fails the whole
  // list instead of being skipped, and the message names the column.
  ASSERT_TRUE(execute(**conn, "UPDATE meetings SET duration_ms = 'long' WHERE id = 'm3'"));
  auto rows = list_meeting_rows(*pool_, 100, 0);
  ASSERT_FALSE(rows.has_value());
  EXPECT_THAT(rows.error().message, ::testing::HasSubstr("duration_ms"));
}

}  // namespace
}  // namespace orvane::db
