// A damaged database file while the program runs: a query that meets a damaged page
// answers SQLite's error, get_database_damage and the "database-damaged" event tell the
// page once which file is damaged, and the file is left as it was. An error that is not
// damage tells nothing.
#include "commands/database.h"

#include <fstream>
#include <iterator>
#include <string>

#include "commands/library_fixture.h"
#include "db/damage.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DamagedDatabase : test::LibraryTest {
  // Stores 100 folders and 100 meetings, closes the database and overwrites the root page
  // of `table` (none: nothing), then opens it again as start-up does.
  void open_damaged(const std::string& table) {
    for (int i = 0; i < 100; ++i) {
      const std::string n = std::to_string(i);
      exec("INSERT INTO folders (id, name, position, device_id, client_updated_at) VALUES ('f" + n + "', 'Folder " +
           n + "', " + n + ", 'd', 1)");
      exec("INSERT INTO meetings (id, title, started_at, status) VALUES ('m" + n + "', 'Meeting " + n + "', " + n +
           ", 'done')");
    }
    std::int64_t root = 0, page_size = 0;
    if (!table.empty()) {
      root = count("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
      page_size = count("PRAGMA page_size");
      ASSERT_GT(root, 1);
    }
    app.pool.store(nullptr);  // the last connection closes: every page is in the file
    ASSERT_FALSE(fs::exists(file.string() + "-wal") && fs::file_size(file.string() + "-wal") > 0);
    if (!table.empty()) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((root - 1) * page_size);
      f << std::string(static_cast<std::size_t>(page_size), 'Z');
    }
    auto pool = db::open_database(dir.url());
    ASSERT_TRUE(pool) << pool.error().message;
    app.pool.store(*pool);
    watch_database_damage(app, **pool);
  }
  // The payloads of the "database-damaged" events from the `from`th on.
  std::vector<Value> damage_events(std::size_t from = 0) const {
    std::vector<Value> payloads;
    for (const auto& e : shell.events())
      if (e.event == kDatabaseDamagedEvent) payloads.push_back(json::parse_value(e.payload).value_or(Value("?")));
    payloads.erase(payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(std::min(from, payloads.size())));
    return payloads;
  }

  const fs::path file = dir / "orvane.db";
};

TEST_F(DamagedDatabase, AQueryOnADamagedPageTellsThePageOnceWhichFileIsDamagedAndLeavesItAsItWas) {
  const std::string malformed = "error returned from database: (code: 11) database disk image is malformed";
  struct Case {
    const char* name;
    std::string table;  // whose root page is overwritten; "": none
    std::string command;
    Value args;
    std::optional<std::string> error;  // the command's; none: it succeeds
    bool damaged;                      // what get_database_damage and the event tell
  } cases[] = {
      {"the folders table, listed", "folders", "list_folders", Value::object(), malformed, true},
      {"the folders table, a folder made", "folders", "create_folder", {{"name", "New"}}, malformed, true},
      {"the meetings table, listed", "meetings", "list_meetings", Value::object(), malformed, true},
      // Only a query that touches a damaged page tells of it.
      {"the meetings table, the folders listed", "meetings", "list_folders", Value::object(), std::nullopt, false},
      {"nothing damaged", "", "list_folders", Value::object(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.pool.store(nullptr);
    fs::remove(file);
    for (const char* side : {"-wal", "-shm"}) fs::remove(file.string() + side);
    const std::size_t seen = damage_events().size();
    {
      auto pool = db::open_database(dir.url());
      ASSERT_TRUE(pool) << pool.error().message;
      app.pool.store(*pool);
    }
    open_damaged(c.table);
    if (HasFatalFailure()) return;
    const std::string before = bytes_of(file);

    for (int time = 0; time < 2; ++time) {
      const ipc::Reply answer = call(c.command, c.args);
      if (c.error)
        EXPECT_EQ(answer, error(*c.error));
      else
        EXPECT_TRUE(answer.has_value()) << answer.error();
    }
    const Value damage = ok("get_database_damage");
    if (c.damaged) {
      ASSERT_TRUE(damage.is_object()) << damage.dump();
      EXPECT_EQ(damage.value("path", std::string()), file.string());
      EXPECT_EQ(damage.value("error", std::string()), malformed);
      EXPECT_EQ(damage.value("notice", std::string()), "The database is damaged: " + file.string() +
                                                           ". Orvane keeps the file as it is: nothing repairs, "
                                                           "deletes or rewrites it.");
      EXPECT_EQ(damage_events(seen), std::vector<Value>{damage});
    } else {
      EXPECT_TRUE(damage.is_null()) << damage.dump();
      EXPECT_TRUE(damage_events(seen).empty());
    }
    app.pool.store(nullptr);
    if (c.damaged) EXPECT_TRUE(bytes_of(file) == before) << "the damaged file was written";
  }
}

TEST_F(DamagedDatabase, CorruptAndNotADatabaseInEveryExtendedFormAreDamageAndNoOtherFailureIs) {
  for (int code : {SQLITE_CORRUPT, SQLITE_CORRUPT_VTAB, SQLITE_CORRUPT_SEQUENCE, SQLITE_CORRUPT_INDEX, SQLITE_NOTADB})
    EXPECT_TRUE(db::is_damage(code)) << code;
  for (int code : {SQLITE_OK, SQLITE_ERROR, SQLITE_BUSY, SQLITE_FULL, SQLITE_IOERR, SQLITE_IOERR_READ,
                   SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL, SQLITE_CANTOPEN, SQLITE_NOTFOUND, SQLITE_MISMATCH})
    EXPECT_FALSE(db::is_damage(code)) << code;

  // Queries of a sound file that fail for other reasons, on each path an error takes.
  watch_database_damage(app, *app.pool.load());
  auto lease = app.pool.load()->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->exec("INSERT INTO folders (id) VALUES (NULL)"));
  EXPECT_FALSE((*lease)->prepare("SELECT nothing FROM nowhere"));
  EXPECT_FALSE(db::execute(**lease, "INSERT INTO folders (id, name) VALUES (?, NULL)", "f1"));
  EXPECT_FALSE(db::query_one(**lease, "SELECT id FROM folders", [](db::Statement& s) { return s.text(0); }));
  EXPECT_FALSE(app.pool.load()->damage().first().has_value());
  EXPECT_TRUE(ok("get_database_damage").is_null());
  EXPECT_TRUE(damage_events().empty());
}

}  // namespace
}  // namespace orvane::commands
