// WAL checkpoints on a thread of their own.
//
// SQLite's automatic checkpoint runs inside the COMMIT of whichever connection pushes the
// WAL past its threshold, so one commit in a few hundred stalls its writer for the whole
// copy. A connection attached here has that automatic checkpoint replaced by a hook that
// only notes the WAL's size after each commit; past kCheckpointPages it wakes the
// checkpointer, which runs a PASSIVE checkpoint (one that never waits on writers or
// readers) on a connection of its own. A failed checkpoint is logged and tried again at
// the next wake. The destructor runs one last checkpoint, closes that connection and
// joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "db/sqlite.h"

namespace orvane::db {

// The WAL size, in pages, past which a commit wakes the checkpointer: SQLite's default
// automatic checkpoint threshold.
inline constexpr int kCheckpointPages = 1000;

class Checkpointer {
 public:
  // `path` is the database file; the checkpointer's connection opens it (read-write, never
  // creating it) at the first wake and again after a failed open.
  Checkpointer(std::string path, int busy_timeout_ms);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the commit hook on `db`, replacing its automatic checkpoint. Again after
  // "PRAGMA wal_autocheckpoint", which puts SQLite's own hook back.
  void attach(sqlite3* db);

  // Checkpoints that have completed without error so far.
  std::size_t completed() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();
  void checkpoint();

  const std::string path_;
  const int busy_timeout_ms_;
  std::unique_ptr<Connection> conn_;  // used by the thread only
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopping_ = false;
  std::size_t completed_ = 0;
  std::thread thread_;  // last, so that it starts after every other member is ready
};

}  // namespace orvane::db
