/*
 * Ties SQLite handles to the lifetime of C++ objects and turns SQLite's failures into Error
 * values. A Connection compiles SQL into a Statement that either owns its handle or borrows it
 * from the connection's cache; the caller binds values, steps until false and reads columns
 * between steps, through StrictRow where conversions must not pass unseen. Errors met while
 * running SQL also go to the connection's DamageWatch, if it has one. Borrowed statements must be
 * gone before their Connection, whose destructor finalises them.
 */
#include "db/sqlite.h"

#include <utility>

#include "db/damage.h"

namespace orvane::db {
namespace {

// SQLite keeps only the latest error of a connection, so this has to run before another call on
// `db` replaces it.
Error error_of(sqlite3* db) { return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

}  // namespace

Error database_error(int code, std::string_view sqlite_message) {
  std::string text = "error returned from database: (code: ";
  text += std::to_string(code);
  text += ") ";
  text += sqlite_message;
  return Error{code, std::move(text)};
}

// ---- Statement ----------------------------------------------------------------------

Statement& Statement::operator=(Statement&& o) noexcept {
  // A self-move would otherwise release the handle and then keep a pointer to it.
  if (this != &o) {
    this->~Statement();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    damage_ = o.damage_;
  }
  return *this;
}

// A borrowed handle stays in the connection's cache, so it is only reset, which ends the read it
// may hold open, and stripped of its values, which sqlite3_reset alone would leave for the next
// caller. A moved-from Statement has no handle and does nothing.
Statement::~Statement() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Statement& Statement::bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go at once.
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind(int i, std::nullptr_t) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

Error Statement::error() const {
  Error e = error_of(sqlite3_db_handle(stmt_));
  if (damage_) damage_->note(e);
  return e;
}

// After false, the caller should not step again: SQLite would start the statement over from its
// first row.
Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: {
      // The error is taken before the reset, which is a further call on the same connection.
      Error e = error();
      sqlite3_reset(stmt_);
      return std::unexpected(std::move(e));
    }
  }
}

Result<> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::string_view Statement::text_view(int col) const {
  // sqlite3_column_text may convert the value to UTF-8, so the byte count is asked for afterwards.
  // NULL and empty text both read as an empty view; opt_text tells them apart.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string Statement::text(int col) const { return std::string(text_view(col)); }
std::optional<std::string> Statement::opt_text(int col) const {
  // The null test comes before the read because SQLite leaves the column type undefined once a
  // value has been converted.
  if (is_null(col)) return std::nullopt;
  return text(col);
}
std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// ---- Connection ---------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, Options options) {
  sqlite3* db = nullptr;
  // NOMUTEX: a connection is used by one thread at a time (the pool hands it out).
  int rc = sqlite3_open_v2(path.c_str(), &db, options.flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle that carries the message and has to be closed.
    // Without one (out of memory) the text comes from the result code, and closing null does
    // nothing.
    Error e = db ? error_of(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<Connection>(new Connection(db, options.damage));
}

Connection::~Connection() {
  // sqlite3_close_v2 keeps a connection alive while it has unfinalised statements, so the cached
  // ones go first. One from prepare() that is still held merely delays the close.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

Error Connection::noted(Error e) const {
  if (damage_) damage_->note(e);
  return e;
}

Error Connection::error() const { return noted(error_of(db_)); }

Result<> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  // Execution stops at the first statement that fails; those before it stay in effect unless a
  // surrounding transaction is rolled back.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e = noted(database_error(sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)));
  sqlite3_free(msg);
  return std::unexpected(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    return std::unexpected(error());
  // SQLite reports success but gives no statement for text of only blanks or comments. Text after
  // the first statement is ignored.
  if (!st) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(st, true, damage_);
}

Result<Statement> Connection::cached(std::string_view sql) {
  // The transparent hash lets a view be looked up without building a string. Only successful
  // compilations are stored, so a text that failed is compiled again at the next call.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK)
      return std::unexpected(error());
    if (!st) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
    it = cache_.emplace(std::string(sql), st).first;
  }
  return Statement(it->second, false, damage_);
}

// ---- Transaction --------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& c) {
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(&c);
}

Transaction::~Transaction() {
  // Some errors, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would then
  // fail, hence the test.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  // A COMMIT that fails, for instance as busy, can leave the transaction open; it is rolled back
  // so the connection is not handed on inside it. The first error is what the caller gets.
  // Afterwards the object has no connection, so neither commit() nor connection() may be called
  // again.
  if (!r && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
  return r;
}

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

}  // namespace

// ---- StrictRow ---------------------------------------------------------------------

bool StrictRow::check(int col, int type, bool null_ok) {
  // False means either a failure or a permitted NULL; only error() tells which. Text in column 1,
  // started_at, read as an integer gives "mismatched types: column 1 (started_at) holds TEXT,
  // expected INTEGER".
  if (error_) return false;
  const int actual = sqlite3_column_type(st_.raw(), col);
  if (actual == type) return true;
  if (actual == SQLITE_NULL && null_ok) return false;
  const char* name = sqlite3_column_name(st_.raw(), col);
  error_ = Error{SQLITE_MISMATCH, "mismatched types: column " + std::to_string(col) + " (" +
                                      (name ? name : "?") + ") holds " +
                                      std::string(type_name(actual)) + ", expected " +
                                      std::string(type_name(type))};
  return false;
}

std::int64_t StrictRow::int64(int col) {
  return check(col, SQLITE_INTEGER, false) ? st_.int64(col) : 0;
}
std::optional<std::int64_t> StrictRow::opt_int64(int col) {
  if (check(col, SQLITE_INTEGER, true)) return st_.int64(col);
  return std::nullopt;
}
std::string StrictRow::text(int col) {
  return check(col, SQLITE_TEXT, false) ? st_.text(col) : std::string();
}
std::optional<std::string> StrictRow::opt_text(int col) {
  if (check(col, SQLITE_TEXT, true)) return st_.text(col);
  return std::nullopt;
}
std::string_view StrictRow::text_view(int col) {
  return check(col, SQLITE_TEXT, false) ? st_.text_view(col) : std::string_view();
}
std::optional<std::string_view> StrictRow::opt_text_view(int col) {
  if (check(col, SQLITE_TEXT, true)) return st_.text_view(col);
  return std::nullopt;
}

}  // namespace orvane::db
