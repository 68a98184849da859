// The texts of database failures as callers receive them.
#include "db/sqlite.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_dir.h"

namespace orvane::db {
namespace {

// The failure of a result, or none when it succeeded.
template <class T>
std::optional<Error> failure(const Result<T>& r) {
  if (r) return std::nullopt;
  // Returns a copy, so a case can keep the error after the temporary result it came from is gone.
  return r.error();
}

TEST(DatabaseErrors, WhatSqliteReportsCarriesTheLayerPrefixAndTheCode) {
  auto conn = Connection::open(":memory:", {});
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  // The seed row 'a' is what the later duplicate insert collides with. Table r is there for its
  // trigger, which refuses each insert with a text of its own.
  ASSERT_TRUE((*conn)->exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER CHECK (n > 0));"
                            "INSERT INTO t VALUES ('a', 1);"
                            "CREATE TABLE r (x); CREATE TRIGGER no_r BEFORE INSERT ON r BEGIN SELECT RAISE(ABORT, 'no move'); END;"));
  struct Case {
    const char* name;
    // Filled while the array is initialised: the statements run there, in the listed order and on
    // the one connection, and the loop below only compares.
    std::optional<Error> got;
    // Constraint failures carry SQLite's extended code, the primary code 19 plus a multiple of
    // 256: 1555 is 19 + 6 * 256 and 275 is 19 + 1 * 256.
    int code;
    std::string message;
  } cases[] = {
      {"prepared", failure(execute(**conn, "SELECT * FROM folders")), 1,
       "error returned from database: (code: 1) no such table: folders"},
      {"exec", failure((*conn)->exec("DELETE FROM folders")), 1, "error returned from database: (code: 1) no such table: folders"},
      {"unique", failure(execute(**conn, "INSERT INTO t VALUES ('a', 2)")), SQLITE_CONSTRAINT_PRIMARYKEY,
       "error returned from database: (code: 1555) UNIQUE constraint failed: t.id"},
      {"check", failure(execute(**conn, "INSERT INTO t VALUES ('b', 0)")), SQLITE_CONSTRAINT_CHECK,
       "error returned from database: (code: 275) CHECK constraint failed: n > 0"},
      {"trigger", failure(execute(**conn, "INSERT INTO r VALUES (1)")), SQLITE_CONSTRAINT_TRIGGER,
       "error returned from database: (code: 1811) no move"},
      {"syntax", failure((*conn)->prepare("SELEC 1")), 1,
       "error returned from database: (code: 1) near \"SELEC\": syntax error"},
      // The layer's own failure keeps its own text.
      {"no row", failure(query_one(**conn, "SELECT id FROM t WHERE id = 'zz'", [](Statement& s) { return s.text(0); })),
       SQLITE_NOTFOUND, std::string(kNoRows)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before an empty optional is dereferenced when a statement succeeded.
    ASSERT_TRUE(c.got.has_value()) << "the statement did not fail";
    EXPECT_EQ(c.got->code, c.code);
    EXPECT_EQ(c.got->message, c.message);
  }
}

TEST(DatabaseErrors, AFileThatCannotBeOpenedIsReportedTheSameWay) {
  test::TestDir dir;
  // The test never creates the directory "missing", and the flags leave out SQLITE_OPEN_CREATE, so
  // SQLite finds no file to open.
  auto conn = Connection::open((dir / "missing" / "orvane.db").string(), {.flags = SQLITE_OPEN_READWRITE});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "error returned from database: (code: 14) unable to open database file");
}

}  // namespace
}  // namespace orvane::db
