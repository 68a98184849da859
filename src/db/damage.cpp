/*
 * Picks file damage out of SQLite errors and hands the first one to the listeners. One lock covers
 * both the test of first_ and the change to the list, so a listener is neither missed nor told
 * twice.
 */
#include "db/damage.h"

#include <utility>

namespace orvane::db {

bool is_damage(int code) {
  // The low byte is the primary code: 267 gives 11, SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string damaged_database_notice(const std::string& path) {
  return "The database is damaged: " + path +
         ". Orvane keeps the file as it is: nothing repairs, deletes or rewrites it.";
}

void DamageWatch::note(const Error& error) {
  if (!is_damage(error.code)) return;
  std::vector<std::function<void(const Error&)>> told;
  {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = error;
    told = std::move(listeners_);
    listeners_.clear();
  }
  // Called outside the lock, so that a listener may call first().
  for (auto& listener : told) listener(error);
}

std::optional<Error> DamageWatch::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

void DamageWatch::listen(std::function<void(const Error&)> listener) {
  std::optional<Error> seen;
  {
    std::lock_guard lock(mutex_);
    if (!first_) {
      listeners_.push_back(std::move(listener));
      return;
    }
    seen = first_;
  }
  listener(*seen);
}

}  // namespace orvane::db
