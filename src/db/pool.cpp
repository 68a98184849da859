/*
 * Lends SQLite connections to callers and takes them back when their leases end. acquire first
 * tries the idle list, then opens a connection if the count is under the limit, and otherwise
 * waits on the condition variable until release or a failed open signals it. The mutex guards
 * idle_ and open_, where open_ counts idle, lent and still-opening connections; slow work such as
 * opening and closing happens outside the lock. A lease keeps a plain pointer to its pool, so the
 * pool must outlive it.
 */
#include "db/pool.h"

#include <utility>

namespace orvane::db {

using Clock = std::chrono::steady_clock;

Pool::Pool(std::string path, int flags, PoolOptions options)
    : path_(std::move(path)),
      flags_(flags),
      options_(options),
      checkpointer_(flags == SQLITE_OPEN_READONLY ? nullptr
                                                  : std::make_unique<Checkpointer>(path_, options.busy_timeout_ms)) {}

Result<std::shared_ptr<Pool>> Pool::connect(std::string_view url, PoolOptions options) {
  if (url.starts_with("sqlite:")) url.remove_prefix(7);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The last question mark splits path from option, so "a?b.db?mode=ro" gives the path "a?b.db",
  // read-only.
  if (auto q = url.rfind('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    url = url.substr(0, q);
    if (query == "mode=rwc") flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else if (query == "mode=rw") flags = SQLITE_OPEN_READWRITE;
    else if (query == "mode=ro") flags = SQLITE_OPEN_READONLY;
    else return std::unexpected(Error{SQLITE_MISUSE, "unsupported connection option: " + std::string(query)});
  }
  if (url.empty()) return std::unexpected(Error{SQLITE_MISUSE, "no database path in the connection text"});
  // With a limit of 0, acquire could never open anything and would only time out.
  if (options.max_connections == 0) options.max_connections = 1;

  std::shared_ptr<Pool> pool(new Pool(std::string(url), flags, options));
  auto first = pool->acquire();
  if (!first) return std::unexpected(first.error());
  return pool;
}

Result<Pool::Slot> Pool::open_slot() {
  auto conn = Connection::open(
      path_, {.flags = flags_, .busy_timeout_ms = options_.busy_timeout_ms, .damage = &damage_});
  if (!conn) return std::unexpected(conn.error());
  // foreign_keys is per connection and off by default in SQLite.
  if (auto r = (*conn)->exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  if (flags_ != SQLITE_OPEN_READONLY)
    if (auto r = (*conn)->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
  if (checkpointer_) checkpointer_->attach((*conn)->raw());
  auto now = Clock::now();
  return Slot{std::move(*conn), now, now};
}

bool Pool::expired(const Slot& s, Clock::time_point now) const {
  // With the defaults, a connection made 31 minutes ago has expired even if it was used a second
  // ago.
  return now - s.created >= options_.max_lifetime || now - s.idle_since >= options_.idle_timeout;
}

Result<Pool::Lease> Pool::acquire() {
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::vector<Slot> stale;  // closed after the lock is released
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = Clock::now();
    while (!idle_.empty()) {
      Slot s = std::move(idle_.back());
      idle_.pop_back();
      if (expired(s, now)) {
        --open_;
        stale.push_back(std::move(s));
        continue;
      }
      lock.unlock();
      stale.clear();
      // A connection handed back inside a transaction (a caller that failed half-way)
      // must not carry it over to the next caller.
      if (s.conn->in_transaction()) (void)s.conn->exec("ROLLBACK");
      return Lease(this, std::move(s));
    }
    if (open_ < options_.max_connections) {
      // Counted before unlocking, so that two callers cannot both take the last place while one is
      // still opening.
      ++open_;
      lock.unlock();
      stale.clear();
      auto s = open_slot();
      if (!s) {
        std::lock_guard relock(mutex_);
        // Gives the reserved place back and wakes a waiter, who may now try to open.
        --open_;
        cv_.notify_one();
        return std::unexpected(s.error());
      }
      return Lease(this, std::move(*s));
    }
    // A time-out counts only if there is still nothing idle and no room; otherwise the loop goes
    // round again and takes what turned up.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections)
      return std::unexpected(Error{SQLITE_BUSY, std::string(kPoolTimedOut)});
  }
}

void Pool::release(Slot slot) {
  // A lease may have run "PRAGMA wal_autocheckpoint", which puts the automatic
  // checkpoint back on its connection.
  if (checkpointer_) checkpointer_->attach(slot.conn->raw());
  auto now = Clock::now();
  std::unique_lock lock(mutex_);
  // Only age matters here, as the idle time starts again now.
  if (now - slot.created >= options_.max_lifetime) {
    --open_;
    lock.unlock();
    cv_.notify_one();
    return;  // `slot` closes its connection here, outside the lock
  }
  slot.idle_since = now;
  idle_.push_back(std::move(slot));
  lock.unlock();
  cv_.notify_one();
}

Pool::Lease::~Lease() {
  // A moved-from lease has a null pool_, so each connection goes back once.
  if (pool_ && slot_.conn) pool_->release(std::move(slot_));
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace orvane::db
