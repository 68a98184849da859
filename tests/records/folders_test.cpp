/*
 * Checks reading a queued folder and writing it back for posting, reading a folder list answer,
 * and writing the folder list items. The readers take an object or a positional array and return
 * either a record or an error text that names the path of the fault. The payload and the list item
 * are separate records with different key styles: client_updated_at in the first, clientUpdatedAt
 * in the second.
 */
#include <string>

#include <gtest/gtest.h>

#include "records/folders.h"

namespace orvane::records {
namespace {

// Output order is fixed whatever the input order, and client_updated_at stays an exact integer.
TEST(FolderPayload, QueuedTextIsPostedWithTheFourKeys) {
  struct Case {
    const char* queued;
    const char* posted;
  };
  // The last row is the positional form, in the order id, name, position, client_updated_at.
  const Case cases[] = {
      {R"({"id":"f1","name":"Clients","position":2,"client_updated_at":1714000000123})",
       R"({"id":"f1","name":"Clients","position":2,"client_updated_at":1714000000123})"},
      // No position: posted with 0.
      {R"({"client_updated_at":5,"name":"Ünï \"q\"","id":"f1"})",
       R"({"id":"f1","name":"Ünï \"q\"","position":0,"client_updated_at":5})"},
      // Further keys are dropped on the way.
      {R"({"id":"f1","name":"n","position":-3,"client_updated_at":5,"deleted_at":9,"meta":{"a":[null]}})",
       R"({"id":"f1","name":"n","position":-3,"client_updated_at":5})"},
      {R"(["f1","n",4,5])", R"({"id":"f1","name":"n","position":4,"client_updated_at":5})"},
  };
  for (const auto& c : cases) {
    auto r = read_folder_payload_text(c.queued);
    // Stops before the result is dereferenced below, as a refused text holds no record.
    ASSERT_TRUE(r.has_value()) << c.queued << ": " << r.error();
    EXPECT_EQ(write_folder_payload(*r), c.posted) << c.queued;
  }
}

// An absent position means 0, but a null one is refused, and so is 1.0 although it is a whole
// number. 9223372036854775808 is one above the signed 64-bit maximum and must be refused, not
// wrapped. An array has no names to show which value is absent, so it needs exactly four elements
// even though position is optional in an object.
TEST(FolderPayload, RefusedFolders) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"f","name":"n","position":null,"client_updated_at":5})",
       "invalid type: null, expected i64 at position"},
      {R"({"id":"f","name":"n","position":"1","client_updated_at":5})",
       "invalid type: string, expected i64 at position"},
      {R"({"id":"f","name":"n","position":1.0,"client_updated_at":5})",
       "invalid type: floating point number, expected i64 at position"},
      {R"({"id":"f","name":"n","client_updated_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at client_updated_at"},
      {R"({"id":"f","name":"n","position":1})", "missing field `client_updated_at`"},
      {R"({"name":"n","client_updated_at":5})", "missing field `id`"},
      {R"({"id":"f","name":"a","name":"b","client_updated_at":5})", "duplicate field `name`"},
      {R"(["f","n"])", "invalid length 2, expected struct FolderPayload with 4 elements"},
      {R"(["f","n",1])", "invalid length 3, expected struct FolderPayload with 4 elements"},
      {R"(["f","n",1,5,6])", "invalid length 5, expected struct FolderPayload with 4 elements"},
      {R"(true)", "invalid type: boolean, expected struct FolderPayload"},
  };
  for (const auto& c : cases) {
    auto r = read_folder_payload_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// A single bad folder refuses the whole answer, so a caller never gets a partial list that looks
// complete.
TEST(FoldersListResponse, WholeListOrNothing) {
  auto empty = read_folders_list_response_text(" {\"folders\":[]}\n");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->folders.empty());

  // Mixes both forms in one list and adds an undeclared key, which is ignored. The first folder
  // has no position and reads as 0; the second takes 7 from the third place of its array.
  auto two = read_folders_list_response_text(
      R"({"next":null,"folders":[{"id":"a","name":"A","client_updated_at":1},["b","B",7,2]]})");
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->folders.size(), 2u);
  EXPECT_EQ(two->folders[0].position, 0);
  EXPECT_EQ(two->folders[1].position, 7);

  struct Case {
    const char* body;
    const char* error;
  };
  // Indexes in error paths count from zero: folders[1] is the second folder.
  const Case cases[] = {
      {R"({"items":[]})", "missing field `folders`"},
      {R"({"folders":[{"id":"a","name":"A","client_updated_at":1},{"id":"b","client_updated_at":2}]})",
       "missing field `name` at folders[1]"},
      {R"({"folders":null})", "invalid type: null, expected a sequence at folders"},
      {R"("folders")", "invalid type: string, expected struct FoldersListResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_folders_list_response_text(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto short_array = read_folders_list_response_text("[]");
  ASSERT_FALSE(short_array.has_value());
  // Searches for the phrase instead of comparing the whole text, so wording before or after it may
  // change without failing here.
  EXPECT_NE(short_array.error().find("invalid length 0, expected struct FoldersListResponse with 1 element"),
            std::string::npos)
      << short_array.error();
  // A complete first value is not enough: further text after it refuses the body.
  EXPECT_FALSE(read_folders_list_response_text(R"({"folders":[]} [])").has_value());
}

// Zeros are written out rather than left out, so a folder with no meetings still has
// "meetingCount":0.
TEST(FolderListItem, EveryKeyAlwaysWritten) {
  const FolderListItem empty_folder{.id = "f1", .name = "Inbox", .position = 0, .client_updated_at = 0,
                                    .meeting_count = 0};
  EXPECT_EQ(write_folder_list_item(empty_folder),
            R"({"id":"f1","name":"Inbox","position":0,"clientUpdatedAt":0,"meetingCount":0})");
  EXPECT_EQ(write_folder_list({}), "[]");
  // Items keep the order of the vector, and a negative position is written as it is.
  EXPECT_EQ(write_folder_list({empty_folder, {.id = "f2", .name = "Q", .position = -1,
                                              .client_updated_at = 1714000000123, .meeting_count = 12}}),
            R"([{"id":"f1","name":"Inbox","position":0,"clientUpdatedAt":0,"meetingCount":0},)"
            R"({"id":"f2","name":"Q","position":-1,"clientUpdatedAt":1714000000123,"meetingCount":12}])");
}

}  // namespace
}  // namespace orvane::records
