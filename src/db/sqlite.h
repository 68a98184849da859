// A thin layer over the SQLite C API: connections, prepared statements with bound
// values, and transactions. Values always reach SQL through bind(); no statement text
// is ever built from input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::db {

class DamageWatch;

// A failure of the database layer. `message` is what reaches callers and the front end:
// for an error that SQLite reports, the text of database_error() below; for the layer's
// own failures (no row, a pool time-out) their own text, without prefix.
struct Error {
  int code = SQLITE_ERROR;  // SQLite's extended result code, or SQLITE_ERROR for our own
  std::string message;
};

// An error that SQLite reports, with the text every caller shows:
// "error returned from database: (code: <code>) <SQLite's message>".
Error database_error(int code, std::string_view sqlite_message);

template <class T = void> using Result = std::expected<T, Error>;

// The text callers see for a query that had to find a row and found none.
inline constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), damage_(o.damage_) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Statement& bind(int i, std::nullptr_t);
  template <class T>
  Statement& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  // Binds each argument in turn to parameters 1, 2, ...
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to the end, ignoring rows.
  Result<> run();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string text(int col) const;
  std::string_view text_view(int col) const;  // valid until the next step or reset
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* s, bool owned, DamageWatch* damage) : stmt_(s), owned_(owned), damage_(damage) {}
  Error error() const;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;  // cached statements are reset, not finalised, when done
  DamageWatch* damage_ = nullptr;  // its connection's
};

class Connection {
 public:
  struct Options {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int busy_timeout_ms = 5000;
    // Told of every error that says the file is damaged; none when null. It must outlive
    // the connection.
    DamageWatch* damage = nullptr;
  };

  static Result<std::unique_ptr<Connection>> open(const std::string& path, Options options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Result<> exec(std::string_view sql);
  // A statement of its own, finalised when the Statement goes.
  Result<Statement> prepare(std::string_view sql);
  // A statement kept prepared on this connection for the next caller with the same text;
  // handed out reset with its bindings cleared. Use for the fixed statements of queries.
  Result<Statement> cached(std::string_view sql);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }
  sqlite3* raw() const { return db_; }

  Error error() const;

 private:
  Connection(sqlite3* db, DamageWatch* damage) : db_(db), damage_(damage) {}
  Error noted(Error e) const;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  DamageWatch* damage_;
  // One prepared statement per text; a caller holds it until its Statement goes, so the
  // same text must not be used twice at once on one connection.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
};

// Runs `sql` with `args` bound and gives the first row to `read` (a callable taking the
// Statement); kNoRows when there is none.
template <class Read, class... Args>
auto query_one(Connection& c, std::string_view sql, Read&& read, const Args&... args)
    -> Result<decltype(read(std::declval<Statement&>()))> {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error{SQLITE_NOTFOUND, std::string(kNoRows)});
  return read(*st);
}

// As query_one, but no row gives an empty optional.
template <class Read, class... Args>
auto query_optional(Connection& c, std::string_view sql, Read&& read, const Args&... args)
    -> Result<std::optional<decltype(read(std::declval<Statement&>()))>> {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<decltype(read(*st))>();
  return std::optional(read(*st));
}

// Every row through `read`, collected in order.
template <class Read, class... Args>
auto query_all(Connection& c, std::string_view sql, Read&& read, const Args&... args)
    -> Result<std::vector<decltype(read(std::declval<Statement&>()))>> {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  std::vector<decltype(read(*st))> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(read(*st));
  }
}

// Runs a statement with `args` bound; gives the number of rows it changed.
template <class... Args>
Result<int> execute(Connection& c, std::string_view sql, const Args&... args) {
  auto st = c.cached(sql);
  if (!st) return std::unexpected(st.error());
  st->bind_all(args...);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return c.changes();
}

// A transaction on one connection: rolled back when it goes out of scope uncommitted.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, so two writers queue on the busy
  // time-out instead of one failing when it upgrades a read lock.
  static Result<Transaction> begin(Connection& c);
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() { return *conn_; }
  Result<> commit();

 private:
  explicit Transaction(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// ---- Strict column reads -----------------------------------------------------------

// Reads the columns of the current row of a statement without SQLite's conversions: a
// value of another storage class than asked for (text in an integer column, say) fails
// instead of reading as 0 or "", and NULL is taken only by the optional forms. The first
// failure is kept and later reads give empty values, so a row is read in one go and
// checked once with error().
class StrictRow {
 public:
  explicit StrictRow(const Statement& st) : st_(st) {}

  std::int64_t int64(int col);
  std::optional<std::int64_t> opt_int64(int col);
  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  // As text and opt_text, without the copy: valid until the statement steps or resets.
  std::string_view text_view(int col);
  std::optional<std::string_view> opt_text_view(int col);

  const std::optional<Error>& error() const { return error_; }

 private:
  bool check(int col, int type, bool null_ok);
  const Statement& st_;
  std::optional<Error> error_;
};

}  // namespace orvane::db
