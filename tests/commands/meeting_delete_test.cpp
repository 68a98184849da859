// What a deleted meeting leaves behind: no audio file and no full-text row; and sign-out
// empties the full-text index with the other tables.
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/auth_fixture.h"
#include "commands/auth.h"
#include "commands/library_fixture.h"
#include "commands/meeting_edit.h"
#include "transcribe/meeting_files.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

// Each test lays small files where recordings would lie, deletes a meeting through the dispatcher
// and then looks at the disk, the tables and the index. `SetUp` adds the edit and sign-out
// commands to the library ones and stores two meetings whose titles share a word, so one search
// can show that only the deleted one is gone. The file names come mostly from
// `meeting_audio_files`, the rest are written out.
class MeetingDeleteTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    // Has to come first: it opens the database that `exec` below writes to.
    LibraryTest::SetUp();
    register_meeting_edit_commands(app.commands);
    register_auth_commands(app.commands);
    fs::create_directories(dir / "roaming");
    app.session_file = test::session_file_in(dir.path());
    exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m1', 'Budget', 1, 'done'), "
         "('m2', 'Budget too', 2, 'done')");
  }
  fs::path recordings() const { return dir / "recordings"; }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "audio";
  }
};

TEST_F(MeetingDeleteTest, AudioFilesAndIndexRowGoWithTheMeeting) {
  for (const auto& f : transcribe::meeting_audio_files(recordings(), "m1")) touch(f);
  for (const auto& f : transcribe::meeting_audio_files(recordings(), "m2")) touch(f);
  // Without this an empty list would let the loops below pass with nothing checked.
  ASSERT_EQ(transcribe::meeting_audio_files(recordings(), "m1").size(), 6u);
  ASSERT_TRUE(fs::exists(recordings() / "m1_mic.wav"));
  ASSERT_TRUE(fs::exists(recordings() / "archive" / "m1_sys.ogg"));

  ASSERT_EQ(call("delete_meeting", {{"meetingId", "m1"}}), ipc::Reply("null"));
  for (const auto& f : transcribe::meeting_audio_files(recordings(), "m1")) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : transcribe::meeting_audio_files(recordings(), "m2")) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts WHERE meeting_id = 'm1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts WHERE meeting_id = 'm2'"), 1);
  EXPECT_EQ(ok("search_meetings", {{"query", "budget"}}).size(), 1u);
}

TEST_F(MeetingDeleteTest, AFileThatCannotGoIsLoggedNotReported) {
  touch(recordings() / "m1_sys.wav");
  // `touch` creates parent folders, so m1_mic.wav becomes a folder holding a file, which a plain
  // file removal cannot delete.
  touch(recordings() / "m1_mic.wav" / "inside");  // a folder that is not empty
  testing::internal::CaptureStderr();
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "m1"}}), ipc::Reply("null"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[delete_meeting] could not remove "), std::string::npos) << log;
  // One failed removal must not stop the others, nor keep the meeting's row.
  EXPECT_FALSE(fs::exists(recordings() / "m1_sys.wav"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 0);
}

TEST_F(MeetingDeleteTest, IdentifiersNeverReachOutsideTheRecordings) {
  // Pasted into a file name, "../precious" would lead from the recordings folder to this very
  // file.
  touch(dir / "precious_mic.wav");
  EXPECT_TRUE(transcribe::meeting_audio_files(recordings(), "../precious").empty());
  // The length is given because a plain literal would end at the NUL and leave just "a".
  EXPECT_TRUE(transcribe::meeting_audio_files(recordings(), std::string("a\0b", 3)).empty());
  EXPECT_EQ(call("delete_meeting", {{"meetingId", "../precious"}}), ipc::Reply("null"));
  EXPECT_TRUE(fs::exists(dir / "precious_mic.wav"));
}

TEST_F(MeetingDeleteTest, SignOutEmptiesTheIndex) {
  // Shows that the index was filled, so the zero after sign-out means something.
  ASSERT_EQ(count("SELECT COUNT(*) FROM meetings_fts"), 2);
  ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
}

}  // namespace
}  // namespace orvane::commands
