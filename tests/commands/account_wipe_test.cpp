// The wipe of the local data at sign-out and at a sign-in as another account, seen through
// the commands: it happens whole or not at all, and leaves no word of the account before
// in the database file or its WAL.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session_store.h"
#include "commands/auth.h"
#include "commands/backend_library_fixture.h"

namespace orvane::commands {
namespace {

using fakes::FakeReply;
using fakes::RecordedRequest;

// Two accounts whose e-mail sign-ins the fake Firebase answers; the backend accepts the
// bootstrap. No pull runs (the application has none), so what the database holds is what
// the test put there.
class AccountWipe : public test::BackendLibraryTest {
 protected:
  struct Account {
    std::string uid, email;
  };

  void SetUp() override {
    BackendLibraryTest::SetUp();
    register_auth_commands(app.commands);
    auth.server.on("POST", fakes::kSignInPath, [this](const RecordedRequest& r) {
      const Account& who = r.body.find(a.email) != std::string::npos ? a : b;
      return fakes::firebase_sign_in_reply(fakes::id_token_for(auth.now_s() + 3600, who.email, who.uid),
                                           "rt-" + who.uid, who.uid, "3600", who.email);
    });
    auth.server.reply("POST", "/backend/v1/auth/bootstrap", FakeReply{204, ""});
  }

  ipc::Reply sign_in(const Account& who) {
    return call("sign_in_with_password",
                json::parse_value(R"({"email":")" + who.email + R"(","password":"pw"})").value());
  }
  std::string stored_user() {
    auto stored = auth::load_session_file(app.session_file);
    return stored && *stored ? (*stored)->user_id : "<none>";
  }

  // A's library: a meeting with its transcript, summary, action item and decision, a
  // folder, a note template, a pull that finished, and a recording on disk. The title is
  // edited once, as a rename does.
  void add_library_of_a() {
    exec("INSERT INTO folders (id, name) VALUES ('f1', 'Marmoset projects')");
    exec("INSERT INTO meetings (id, title, started_at, status, folder_id) "
         "VALUES ('m1', 'Quokka offsite', 1000, 'done', 'f1')");
    exec("INSERT INTO transcript_chunks (meeting_id, text, start_ms, end_ms) "
         "VALUES ('m1', 'the zebrafinch launch slips', 0, 1000)");
    exec("INSERT INTO summaries (meeting_id, summary_text, model_used) "
         "VALUES ('m1', 'Aardvark budget, hiring and the roadmap', 'seed')");
    exec("INSERT INTO action_items (meeting_id, text) VALUES ('m1', 'book the wombatorium')");
    exec("INSERT INTO decisions (meeting_id, text, extracted_at) VALUES ('m1', 'keep the okapi plan', 1)");
    exec("INSERT INTO note_templates (id, title, device_id, client_updated_at) "
         "VALUES ('t1', 'Pangolin standup', 'dev', 1)");
    exec("INSERT INTO pull_progress (id, cursor, finished) VALUES (1, NULL, 1)");
    exec("UPDATE meetings SET title = 'Narwhal offsite' WHERE id = 'm1'");
    std::filesystem::create_directories(dir / "recordings");
    std::ofstream(dir / "recordings" / "m1_mic.wav") << "RIFF";
  }

  // The number of rows of every table that a wipe empties.
  std::map<std::string, std::int64_t> rows() {
    std::map<std::string, std::int64_t> out;
    for (std::string_view table : kAccountTables) out[std::string(table)] = count("SELECT COUNT(*) FROM " + std::string(table));
    return out;
  }

  Account a{"uid-a", "a@orvane.test"};
  Account b{"uid-b", "b@orvane.test"};
};

// A DELETE of the wipe fails: one that SQLite ends alone (the transaction stays open), and
// one that takes the transaction with it, as a full disk (SQLITE_FULL) does. Either way
// nothing is deleted, the command says why, and the session stays; once the fault is
// gone the same command wipes.
TEST_F(AccountWipe, AStatementThatFailsUndoesTheWholeWipeAndIsAnswered) {
  struct Case {
    const char* name;
    bool sign_in_other;  // else sign-out
    const char* table;   // whose DELETE fails
    const char* raise;   // how: ABORT ends the statement, ROLLBACK the transaction
  } cases[] = {
      {"sign-out, the statement fails", false, "folders", "ABORT"},
      {"sign-out, the transaction is rolled back", false, "transcript_chunks", "ROLLBACK"},
      {"another account signs in, the statement fails", true, "transcript_chunks", "ABORT"},
      {"another account signs in, the transaction is rolled back", true, "note_templates", "ROLLBACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sign_in(a).has_value());
    add_library_of_a();
    exec(std::string("CREATE TRIGGER wipe_fails BEFORE DELETE ON ") + c.table + " BEGIN SELECT RAISE(" + c.raise +
         ", 'database or disk is full'); END");
    const auto before = rows();
    const std::uint64_t generation = auth::account_generation(app.session_file);

    const ipc::Reply answer = c.sign_in_other ? sign_in(b) : call("sign_out");
    const std::string text = answer ? std::string("<success>") : answer.error();
    EXPECT_TRUE(text.starts_with("The local data could not be cleared (" + std::string(c.table) + ": ")) << text;
    EXPECT_TRUE(text.ends_with(" database or disk is full). Nothing was deleted.")) << text;
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM account_owner WHERE user_id = 'uid-a'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts WHERE meetings_fts MATCH 'narwhal'"), 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "recordings" / "m1_mic.wav"));
    EXPECT_EQ(stored_user(), "uid-a");
    // A's work under way goes on: nothing told it that the account changed.
    EXPECT_EQ(auth::account_generation(app.session_file), generation);

    exec("DROP TRIGGER wipe_fails");
    EXPECT_EQ(call("sign_out"), ipc::Reply("null"));
    for (const auto& [table, n] : rows()) EXPECT_EQ(n, 0) << table;
    EXPECT_EQ(stored_user(), "<none>");
    EXPECT_GT(auth::account_generation(app.session_file), generation);
  }
}

// How often `word` occurs in the bytes of `file`, in any letter case; 0 for a file that
// does not exist.
int occurrences(const std::filesystem::path& file, std::string word) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  bytes = lower(std::move(bytes));
  word = lower(std::move(word));
  int n = 0;
  for (auto at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1)) ++n;
  return n;
}

// A's words went through the full-text index (a title edited once, a summary) and the
// other tables, part of them checkpointed into the database file and part still in the
// WAL. After sign-out, or B's sign-in, neither file holds one of them.
TEST_F(AccountWipe, NoWordOfTheAccountBeforeStaysInTheDatabaseFileOrItsWal) {
  const std::vector<std::string> words = {"quokka",   "narwhal", "aardvark",    "marmoset",
                                          "pangolin", "zebrafinch", "wombatorium", "okapi"};
  for (const bool sign_in_other : {false, true}) {
    SCOPED_TRACE(sign_in_other ? "B signs in" : "sign-out");
    ASSERT_TRUE(sign_in(a).has_value());
    add_library_of_a();
    exec("PRAGMA wal_checkpoint(PASSIVE)");
    exec("UPDATE summaries SET summary_text = summary_text || ' aardvark again' WHERE meeting_id = 'm1'");
    ASSERT_GT(occurrences(dir / "orvane.db", "quokka") + occurrences(dir / "orvane.db-wal", "quokka"), 0)
        << "the words were never written";

    if (sign_in_other) {
      const ipc::Reply signed_in = sign_in(b);
      ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
    } else {
      ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
    }
    for (const std::string& word : words) {
      EXPECT_EQ(occurrences(dir / "orvane.db", word), 0) << word << " in orvane.db";
      EXPECT_EQ(occurrences(dir / "orvane.db-wal", word), 0) << word << " in orvane.db-wal";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM meetings_fts WHERE meetings_fts MATCH 'aardvark'"), 0);
    if (sign_in_other) ASSERT_EQ(call("sign_out"), ipc::Reply("null"));
  }
}

}  // namespace
}  // namespace orvane::commands
