// The folder commands through the dispatcher: the name rules, what each change stores
// and queues (in one transaction, with one time stamp), and the list.
#include "commands/folders.h"

#include <string>

#include "commands/library_fixture.h"
#include "commands/names.h"
#include "host/device_id.h"

namespace orvane::commands {
namespace {

using json::Value;
using test::repeat;

// Trimming comes before counting: a space, 100 letters and a space make 102 characters, yet the
// name is stored with 100. The limit counts code points and not bytes, and 101 is refused in
// either alphabet. Unicode spaces such as U+3000 and U+00A0 are trimmed like ASCII ones, inner
// spaces stay, and a name with nothing left is refused. The lone byte 0xff is not valid UTF-8 and
// is refused too.
TEST(FolderNames, TrimmedAndCountedInCodePoints) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Work  ", "Work"},
      {"\t\r\nWork\u3000\u00a0", "Work"},
      {"My  work", "My  work"},
      {"", std::nullopt},
      {"     ", std::nullopt},
      {"\u3000\u2028\u0085", std::nullopt},
      {repeat("\u00e9", 100), repeat("\u00e9", 100)},  // 200 bytes
      {repeat("\u00e9", 101), std::nullopt},
      {repeat("a", 100), repeat("a", 100)},
      {" " + repeat("a", 100) + " ", repeat("a", 100)},
      {repeat("a", 101), std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = commands::validate_folder_name(c.name);
    if (c.stored) {
      EXPECT_EQ(r, *c.stored) << c.name;
    } else {
      EXPECT_EQ(r, std::unexpected(std::string("name_invalid"))) << c.name;
    }
  }
}

class FoldersTest : public test::LibraryTest {
 protected:
  // The id expected in the rows, read from the same directory the test database lives in.
  std::string device() { return host::device_id_or_unknown(dir.path()); }
  // Tests compare stored stamps with this value after the command has run, so they rely on the
  // clock standing still except when advance is called.
  std::int64_t now() { return clock.now_unix_ms(); }
};

TEST_F(FoldersTest, CreateStoresQueuesAndAnswersTheTrimmedName) {
  Value folder = ok("create_folder", {{"name", "  Work  "}});
  const std::string id = folder.at("id").get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(folder, (Value{{"id", id}, {"name", "Work"}, {"position", 0}, {"clientUpdatedAt", now()}, {"meetingCount", 0}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'Work' AND position = 0 AND client_updated_at = " +
                  std::to_string(now()) + " AND created_at = " + std::to_string(now()) + " AND deleted_at IS NULL"),
            1);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "insert");
  EXPECT_EQ(rows[0].table_name, "folders");
  EXPECT_EQ(rows[0].row_id, id);
  EXPECT_EQ(rows[0].device_id, device());
  EXPECT_EQ(rows[0].client_updated_at, now());
  // Compared as text, so key order and spacing count as well as values. The creation time and the
  // meeting count are not part of the payload.
  EXPECT_EQ(rows[0].payload_json,
            R"({"client_updated_at":)" + std::to_string(now()) + R"(,"id":")" + id + R"(","name":"Work","position":0})");

  for (std::string bad : {"", "   ", "\u3000"}) {
    EXPECT_EQ(call("create_folder", {{"name", bad}}), error("name_invalid"));
  }
  // The refused names left neither a folder row nor a queue row: both counts are still those of
  // the first call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(FoldersTest, RenameChecksTheNameFirstAndKeepsThePlace) {
  // This call is wrong in both ways, with an unknown id and a blank name, and the name's error
  // wins. The next call has a good name and so gets as far as the folder lookup.
  EXPECT_EQ(call("rename_folder", {{"folderId", "nope"}, {"name", " "}}), error("name_invalid"));
  EXPECT_EQ(call("rename_folder", {{"folderId", "nope"}, {"name", "X"}}), error("folder_not_found"));

  // The row starts with another device and no client time stamp, so the check below can tell what
  // a rename overwrites (name, stamp, device) from what it keeps (position 7, created_at 123).
  exec("INSERT INTO folders (id, name, position, device_id, client_updated_at, created_at) "
       "VALUES ('f', 'Old', 7, 'other', NULL, 123)");
  clock.advance(std::chrono::milliseconds(5));
  ASSERT_EQ(call("rename_folder", {{"folderId", "f"}, {"name", " New "}}), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'f' AND name = 'New' AND position = 7 AND created_at = 123 "
                  "AND client_updated_at = " + std::to_string(now()) + " AND device_id = '" + device() + "'"),
            1);
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].op, "update");
  // Position 7 was not an argument of the call: the payload carries the stored value along with
  // the new name.
  EXPECT_EQ(rows[0].payload_json,
            R"({"client_updated_at":)" + std::to_string(now()) + R"(,"id":"f","name":"New","position":7})");

  // A folder marked as deleted counts as not found, although its row still exists, and the refused
  // rename queues nothing.
  exec("UPDATE folders SET deleted_at = 1 WHERE id = 'f'");
  EXPECT_EQ(call("rename_folder", {{"folderId", "f"}, {"name", "Again"}}), error("folder_not_found"));
  EXPECT_EQ(queue().size(), 1u);
}

TEST_F(FoldersTest, DeleteMovesEveryMeetingOutWithOneTimeStamp) {
  // Three meetings are in folder f and one is in g, which must come through with its folder and
  // old stamp unchanged.
  exec("INSERT INTO folders (id, name, device_id, client_updated_at) VALUES ('f', 'F', 'creator', 1)");
  exec("INSERT INTO meetings (id, started_at, status, folder_id, client_updated_at) VALUES "
       "('a', 1, 'done', 'f', 1), ('b', 2, 'done', 'f', 1), ('c', 3, 'done', 'f', 1), ('d', 4, 'done', 'g', 1)");
  clock.advance(std::chrono::milliseconds(42));
  ASSERT_EQ(call("delete_folder", {{"folderId", "f"}}), ipc::Reply("null"));

  const std::string t = std::to_string(now());
  // Deleting marks the row and keeps it. Unlike a rename, it leaves the row's device_id at
  // 'creator', while the queue rows checked below carry this device.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'f' AND deleted_at = " + t + " AND client_updated_at = " +
                  t + " AND device_id = 'creator'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE folder_id IS NULL AND client_updated_at = " + t), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'd' AND folder_id = 'g' AND client_updated_at = 1"), 1);

  auto rows = queue();
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> moved;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].op, "update");
    EXPECT_EQ(rows[i].table_name, "meetings");
    moved.push_back(rows[i].row_id);
    auto payload = json::parse_value(rows[i].payload_json).value();
    EXPECT_EQ(payload.at("folder_id"), nullptr);
    EXPECT_EQ(payload.at("client_updated_at"), now());
  }
  // The order of the three meetings among themselves is not part of the rule, so the ids are
  // sorted before comparing.
  std::ranges::sort(moved);
  EXPECT_EQ(moved, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows[3].op, "delete");
  EXPECT_EQ(rows[3].table_name, "folders");
  EXPECT_EQ(rows[3].row_id, "f");
  // A delete is queued with an empty object: the table name and row id alone say what goes.
  EXPECT_EQ(rows[3].payload_json, "{}");
  for (const auto& r : rows) {
    EXPECT_EQ(r.client_updated_at, now());
    EXPECT_EQ(r.device_id, device());
  }
  // The folder's delete is queued after the updates that empty it, shown here by the rising queue
  // ids.
  EXPECT_LT(rows[2].id, rows[3].id);

  // The second delete finds the folder already marked, and the queue stays at four rows.
  EXPECT_EQ(call("delete_folder", {{"folderId", "f"}}), error("folder_not_found"));
  EXPECT_EQ(queue().size(), 4u);
}

TEST_F(FoldersTest, AFailedQueueInsertLeavesNothingBehind) {
  exec("INSERT INTO folders (id, name) VALUES ('f', 'F')");
  exec("INSERT INTO meetings (id, started_at, status, folder_id) VALUES ('a', 1, 'done', 'f'), ('b', 2, 'done', 'f')");
  // The folder's own row is the last queued: the meetings' rows are already written when it fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON sync_queue WHEN NEW.table_name = 'folders' "
       "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  // Code 1811 is SQLite's extended code for a constraint raised by a trigger, and the text after
  // it is the trigger's own message.
  EXPECT_EQ(call("delete_folder", {{"folderId", "f"}}), error("error returned from database: (code: 1811) queue refused"));
  // The whole change is rolled back: the folder is unmarked, both meetings are still in it, and
  // the queue rows already written for them are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id = 'f' AND deleted_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE folder_id = 'f'"), 2);
  EXPECT_TRUE(queue().empty());

  // Create and rename queue a folders row as well, so the same trigger stops them. One folder,
  // still named F, shows that neither change was kept.
  EXPECT_EQ(call("create_folder", {{"name", "New"}}), error("error returned from database: (code: 1811) queue refused"));
  EXPECT_EQ(call("rename_folder", {{"folderId", "f"}, {"name", "G"}}), error("error returned from database: (code: 1811) queue refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name = 'F'"), 1);
  EXPECT_TRUE(queue().empty());
}

TEST_F(FoldersTest, MovingAMeetingAndTheList) {
  EXPECT_EQ(call("list_folders"), ipc::Reply("[]"));
  // The rows are inserted out of list order. First leads with position -1; Early and Late tie at 0
  // and come out as created_at 100 before 300, not as inserted. Gone is marked as deleted and is
  // left out, and Early's missing client stamp is listed as 0.
  exec("INSERT INTO folders (id, name, position, client_updated_at, created_at, deleted_at) VALUES "
       "('late', 'Late', 0, 5, 300, NULL), ('early', 'Early', 0, NULL, 100, NULL), "
       "('first', 'First', -1, 9, 900, NULL), ('gone', 'Gone', 0, 1, 1, 50)");
  exec("INSERT INTO meetings (id, started_at, status) VALUES ('m', 1, 'done'), ('n', 2, 'done')");

  ASSERT_EQ(call("update_meeting_folder", {{"meetingId", "m"}, {"folderId", "early"}}), ipc::Reply("null"));
  ASSERT_EQ(call("update_meeting_folder", {{"meetingId", "n"}, {"folderId", "gone"}}), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'n' AND folder_id = 'gone'"), 1) << "not checked";
  EXPECT_EQ(call("list_folders"),
            ipc::Reply(R"([{"id":"first","name":"First","position":-1,"clientUpdatedAt":9,"meetingCount":0},)"
                       R"({"id":"early","name":"Early","position":0,"clientUpdatedAt":0,"meetingCount":1},)"
                       R"({"id":"late","name":"Late","position":0,"clientUpdatedAt":5,"meetingCount":0}])"));

  auto rows = queue();
  // The move into the deleted folder was queued like the other one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row_id, "m");
  EXPECT_EQ(json::parse_value(rows[0].payload_json).value().at("folder_id"), "early");

  // Taken out of its folder by a missing or null folder id; an empty text is stored as such.
  for (Value args : {Value{{"meetingId", "m"}}, Value{{"meetingId", "m"}, {"folderId", nullptr}}}) {
    // On the second pass the meeting is already out of its folder, so that pass shows that an
    // explicit null is accepted and the column stays NULL.
    ASSERT_EQ(call("update_meeting_folder", args), ipc::Reply("null"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm' AND folder_id IS NULL"), 1);
  }
  ASSERT_EQ(call("update_meeting_folder", {{"meetingId", "m"}, {"folderId", ""}}), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm' AND folder_id = ''"), 1);

  // Taken beforehand because the earlier moves have filled the queue. An unknown meeting answers
  // with the database layer's own text, unlike an unknown folder with its short code, and adds no
  // row.
  const auto queued = queue().size();
  EXPECT_EQ(call("update_meeting_folder", {{"meetingId", "nope"}, {"folderId", "early"}}),
            error("no rows returned by a query that expected to return at least one row"));
  EXPECT_EQ(queue().size(), queued);
}

}  // namespace
}  // namespace orvane::commands
