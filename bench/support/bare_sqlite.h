// The benchmarks' bare references on the database: a connection of its own with the
// settings every pool connection gets, and statements prepared once through the sqlite3
// C API. A failure ends the benchmark with its message.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::bench {

[[noreturn]] inline void bare_failed(std::string_view what, sqlite3* db) {
  std::fprintf(stderr, "bare sqlite: %.*s: %s\n", static_cast<int>(what.size()), what.data(), sqlite3_errmsg(db));
  std::exit(1);
}

inline sqlite3* open_bare(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    bare_failed("open", db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) !=
      SQLITE_OK)
    bare_failed("pragma", db);
  return db;
}

class Bare {
 public:
  Bare(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st_,
                           nullptr) != SQLITE_OK)
      bare_failed("prepare", db);
  }
  ~Bare() { sqlite3_finalize(st_); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;
  sqlite3_stmt* operator*() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace orvane::bench
