/*
 * Checks how a session is saved to, loaded from and deleted from one file on disk, and what
 * bearer_token answers from that same file. Except for the last test, which builds a SessionFile
 * by hand, each test makes its own AuthFixture, acts through f.session and looks at the raw file
 * through f.session_path(). A load has three outcomes that must stay apart: an error, success
 * without a session (signed out), and success with one. Many checks compare bytes on disk, because
 * protection and the keeping of unreadable files show only there.
 */
#include "auth/session_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_fixture.h"

namespace orvane::auth {
namespace {

using records::StoredSession;
using test::AuthFixture;

// A file that cannot be opened gives an empty string, not a failure.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are on disk before the caller's next load.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(SessionFileStore, NoFileMeansSignedOut) {
  AuthFixture f;
  testing::internal::CaptureStderr();
  auto loaded = load_session_file(f.session);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_NE(log.find("[tokens] no session file (unsigned release)"), std::string::npos);
  // The load succeeds without a session, and only bearer_token turns that into an error.
  EXPECT_EQ(bearer_token(f.session).error(), net::ApiError::unauthenticated());
  // Deleting a file that is not there counts as success.
  EXPECT_TRUE(delete_session_file(f.session).has_value());
}

TEST(SessionFileStore, SavedFileIsProtectedPrivateAndReadsBack) {
  AuthFixture f;
  const StoredSession s{"id.tok.en", "refresh-secret", "uid-1"};
  ASSERT_TRUE(save_session_file(f.session, s).has_value());

  const std::string bytes = read_bytes(f.session_path());
  ASSERT_FALSE(bytes.empty());
  // A plain JSON session begins with '{', so any other first byte shows that the file was not
  // written as plain text.
  EXPECT_NE(bytes.front(), '{');
  EXPECT_EQ(bytes.find("refresh-secret"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(f.session_path().c_str(), &info), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir / "roaming"), {}), 1);

  testing::internal::CaptureStderr();
  auto loaded = load_session_file(f.session);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The first * opens the expected, the second the optional inside it.
  EXPECT_EQ(**loaded, s);
  EXPECT_NE(log.find("[tokens] session loaded from file (unsigned release) for uid=uid-1"), std::string::npos);
  EXPECT_EQ(log.find("refresh-secret"), std::string::npos);
  EXPECT_EQ(bearer_token(f.session).value(), "id.tok.en");
}

TEST(SessionFileStore, PlainFileIsReadAndWrittenProtectedAtNextSave) {
  AuthFixture f;
  // The unknown key "extra" must not make the load fail.
  write_bytes(f.session_path(), R"({"id_token":"a","refresh_token":"b","user_id":"c","extra":1})");
  auto loaded = load_session_file(f.session);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (StoredSession{"a", "b", "c"}));

  ASSERT_TRUE(save_session_file(f.session, **loaded).has_value());
  EXPECT_NE(read_bytes(f.session_path()).front(), '{');
  EXPECT_EQ(load_session_file(f.session)->value(), (StoredSession{"a", "b", "c"}));
}

TEST(SessionFileStore, UnreadableFilesAreErrorsAndStayOnDisk) {
  AuthFixture f;
  const std::string path = f.session_path().string();
  // The first three cases begin with '{' and are taken as plain JSON. The byte 0xff can never
  // occur in UTF-8, so the third fails as a read error before any parsing, while the first two get
  // as far as the parser.
  struct Case {
    std::string bytes;
    std::string error_start;
  } cases[] = {
      {R"({"id_token":"a","refresh_token":"b"})", "parse session: "},
      {"{not json", "parse session: "},
      {"{\"id_token\":\"\xff\"}", "read " + path + ": stream did not contain valid UTF-8"},
      {"\x01garbage that is no protected blob", "read " + path + ": "},
  };
  for (const Case& c : cases) {
    write_bytes(f.session_path(), c.bytes);
    auto loaded = load_session_file(f.session);
    ASSERT_FALSE(loaded.has_value()) << c.bytes;
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    auto bearer = bearer_token(f.session);
    ASSERT_FALSE(bearer.has_value());
    // An unreadable file must not look like being signed out, so the bearer error is a network
    // error that carries the load's own text.
    EXPECT_EQ(bearer.error(), net::ApiError::network("load_session: " + loaded.error()));
    // A failed load neither deletes nor rewrites the file.
    EXPECT_EQ(read_bytes(f.session_path()), c.bytes);
  }
  // A missing user_id names the key.
  write_bytes(f.session_path(), R"({"id_token":"a","refresh_token":"b"})");
  EXPECT_NE(load_session_file(f.session).error().find("user_id"), std::string::npos);
}

// A file protected with another user's key (or copied from another machine) is reported,
// not taken for signed out, and kept.
TEST(SessionFileStore, ForeignProtectedFileIsAnErrorNotSignedOut) {
  AuthFixture f;
  const std::filesystem::path other_dir = f.dir / "other-user";
  std::filesystem::create_directories(other_dir / "roaming");
  const SessionFile other = test::session_file_in(other_dir);
  ASSERT_TRUE(save_session_file(other, {"x", "y", "z"}).has_value());
  const std::string foreign = read_bytes(other_dir / "roaming" / "session-dev.json");
  write_bytes(f.session_path(), foreign);

  auto loaded = load_session_file(f.session);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("read " + f.session_path().string() + ": ")) << loaded.error();
  EXPECT_EQ(read_bytes(f.session_path()), foreign);
}

// Refreshes may finish at the same moment; a reader must always find one whole session.
TEST(SessionFileStore, ConcurrentSavesNeverLeaveAHalfWrittenFile) {
  AuthFixture f;
  // Saved before the threads start, since the reader counts a missing session as bad.
  ASSERT_TRUE(save_session_file(f.session, {"t0", "r0", "u"}).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(w) + "-" + std::to_string(i);
        if (!save_session_file(f.session, {"t" + n, "r" + n, "u"})) ++bad;
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto loaded = load_session_file(f.session);
      // The tokens differ with each save but the user id does not, so this check holds whichever
      // writer came last.
      if (!loaded || !loaded->has_value() || (*loaded)->user_id != "u") ++bad;
    }
  });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps loading for as long as saves go on.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.dir / "roaming"), {}), 1);
}

TEST(SessionFileStore, DeleteRemovesTheFile) {
  AuthFixture f;
  ASSERT_TRUE(save_session_file(f.session, {"a", "b", "c"}).has_value());
  ASSERT_TRUE(delete_session_file(f.session).has_value());
  EXPECT_FALSE(std::filesystem::exists(f.session_path()));
  EXPECT_FALSE(load_session_file(f.session)->has_value());
}

TEST(SessionFileStore, FolderErrorsPassThrough) {
  // The second member is null, so each call has to return the folder's error before it needs that
  // member.
  SessionFile broken{[]() -> std::expected<std::filesystem::path, std::string> {
                       return std::unexpected("APPDATA not set: missing");
                     },
                     nullptr};
  EXPECT_EQ(load_session_file(broken).error(), "APPDATA not set: missing");
  EXPECT_EQ(save_session_file(broken, {}).error(), "APPDATA not set: missing");
  EXPECT_EQ(delete_session_file(broken).error(), "APPDATA not set: missing");
}

}  // namespace
}  // namespace orvane::auth
