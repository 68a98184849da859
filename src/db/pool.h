// The write pool: a small pool of SQLite connections on one database file.
//
// Connections open on demand, at most `max_connections` at once. A caller that finds
// them all busy waits up to `acquire_timeout`, then fails. A connection idle longer than
// `idle_timeout`, or older than `max_lifetime`, is closed the next time the pool looks at
// it, and a new one is opened when needed. Every connection has foreign keys on, the
// busy time-out, and synchronous = NORMAL (safe in WAL mode, and the same on every
// connection rather than only the first). A pool that can write checkpoints the WAL on a
// thread of its own (db/checkpointer.h) rather than inside its connections' commits; the
// thread starts with the pool and is joined when the pool goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/checkpointer.h"
#include "db/damage.h"
#include "db/sqlite.h"

namespace orvane::db {

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

struct PoolOptions {
  std::size_t max_connections = 2;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  int busy_timeout_ms = 5000;
};

class Pool {
 public:
  // `url` is "sqlite:" followed by the file path and an optional "?mode=" of rwc (read,
  // write, create: the default), rw or ro. Opens one connection to check the file can be
  // opened, and keeps it idle.
  static Result<std::shared_ptr<Pool>> connect(std::string_view url, PoolOptions options = {});

  // A connection on loan; it goes back to the pool when the lease goes.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), slot_(std::move(o.slot_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *slot_.conn; }
    Connection* operator->() const { return slot_.conn.get(); }

   private:
    friend class Pool;
    struct Slot {
      std::unique_ptr<Connection> conn;
      std::chrono::steady_clock::time_point created, idle_since;
    };
    Lease(Pool* p, Slot s) : pool_(p), slot_(std::move(s)) {}
    Pool* pool_;
    Slot slot_;
  };

  Result<Lease> acquire();

  // Number of connections currently open (idle or on loan).
  std::size_t open_connections() const;

  // The database file's path.
  const std::string& path() const { return path_; }
  // The first error of any of its connections that said the file is damaged.
  DamageWatch& damage() { return damage_; }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() = default;

 private:
  using Slot = Lease::Slot;
  Pool(std::string path, int flags, PoolOptions options);
  Result<Slot> open_slot();
  void release(Slot slot);
  bool expired(const Slot& s, std::chrono::steady_clock::time_point now) const;

  const std::string path_;
  const int flags_;
  const PoolOptions options_;
  // Declared before the connections, which tell it of damage until they are closed.
  DamageWatch damage_;
  // Declared before the connections, so that it goes after them: its last checkpoint then
  // runs once every pool connection is closed. Null for a read-only pool.
  const std::unique_ptr<Checkpointer> checkpointer_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Slot> idle_;
  std::size_t open_ = 0;
};

// Runs `fn(connection)` inside one write transaction on a leased connection and commits
// when it succeeds; any failure (of the lease, the BEGIN, fn or the COMMIT) leaves no
// change behind. The shape of every change that must commit with its queue row.
template <class Fn>
Result<> write_transaction(Pool& pool, Fn&& fn) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto tx = Transaction::begin(**lease);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = fn(**lease); !r) return r;
  return tx->commit();
}

}  // namespace orvane::db
