#include "db/checkpointer.h"

#include <utility>

#include "util/log.h"

namespace orvane::db {

Checkpointer::Checkpointer(std::string path, int busy_timeout_ms)
    : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Checkpointer::attach(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

std::size_t Checkpointer::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// Called by SQLite on the committing thread after each commit in WAL mode, with the
// number of pages now in the WAL. Must stay cheap: below the threshold it does nothing.
int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kCheckpointPages) return SQLITE_OK;
  auto* c = static_cast<Checkpointer*>(self);
  {
    std::lock_guard lock(c->mutex_);
    c->pending_ = true;
  }
  c->cv_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  for (;;) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return pending_ || stopping_; });
    const bool last = stopping_, woken = std::exchange(pending_, false);
    lock.unlock();
    // On stopping too, so that the WAL is copied back before the close; but a pool that
    // never filled the WAL (or never opened its file) has nothing to copy.
    if (woken || conn_) checkpoint();
    if (last) break;
  }
  conn_.reset();
}

void Checkpointer::checkpoint() {
  if (!conn_) {
    auto opened = Connection::open(path_, {.flags = SQLITE_OPEN_READWRITE, .busy_timeout_ms = busy_timeout_ms_});
    if (!opened) {
      util::log_line("[db] checkpoint: cannot open the database: " + opened.error().message);
      return;
    }
    // A connection that has not read the file yet has not opened its WAL, and its
    // checkpoint would do nothing; one read of the header opens it.
    if (auto r = (*opened)->exec("PRAGMA schema_version"); !r) {
      util::log_line("[db] checkpoint: cannot read the database: " + r.error().message);
      return;
    }
    conn_ = std::move(*opened);
  }
  // SQLITE_BUSY only says another connection is checkpointing at the same moment. A log
  // size of -1 says the file is not in WAL mode, so there was nothing to checkpoint.
  int log_pages = -1, copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
  if (rc == SQLITE_OK && log_pages >= 0) {
    std::lock_guard lock(mutex_);
    ++completed_;
  } else if (rc != SQLITE_BUSY) {
    util::log_line("[db] checkpoint failed: " + conn_->error().message);
  }
}

}  // namespace orvane::db
