// A damaged database file: SQLite says so only when a query touches a damaged page
// (SQLITE_CORRUPT, "database disk image is malformed") or reads a header that is not a
// database's (SQLITE_NOTADB); opening the file and other tables may still work. The watch
// keeps the first such answer of any connection of one pool, so that every screen can
// tell the file is damaged rather than empty. Nothing here touches the file.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace orvane::db {

// Whether `code` (an extended result code) says the file itself is damaged.
bool is_damage(int code);

// The text that tells a damaged database, after the error that showed it: what the file
// is, where it is, and that it is kept as it is.
std::string damaged_database_notice(const std::string& path);

class DamageWatch {
 public:
  // Keeps `error` when it is the first damage seen, and then tells every listener.
  void note(const Error& error);
  // The first damage seen, if any.
  std::optional<Error> first() const;
  // Calls `listener` once with the first damage: at once when one was seen already.
  void listen(std::function<void(const Error&)> listener);

 private:
  mutable std::mutex mutex_;
  std::optional<Error> first_;
  std::vector<std::function<void(const Error&)>> listeners_;
};

}  // namespace orvane::db
