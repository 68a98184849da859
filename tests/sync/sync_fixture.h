// One sync test's world: the accounts fixture (fake backend on 127.0.0.1, session folder,
// manual clock), a migrated database, a stored session and helpers to seed and read the
// queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "auth/session_store.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "db/sync_queue.h"
#include "sync/api_client.h"

namespace orvane::test {

struct SyncFixture : AuthFixture {
  std::shared_ptr<db::Pool> pool = [this] {
    auto opened = db::open_database(dir.url());
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return opened ? *opened : nullptr;
  }();
  sync::BackendEnv backend{env};

  void sign_in(const std::string& token = "tok-1") {
    ASSERT_TRUE(auth::save_session_file(session, {token, "rt-1", "uid"}).has_value());
  }

  void exec(const std::string& sql) {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    auto done = (*lease)->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
  }
  std::int64_t count(const std::string& sql) {
    auto lease = pool->acquire();
    return db::query_one(**lease, sql, [](db::Statement& st) { return st.int64(0); }).value_or(-1);
  }
  // Queues one row as a producer would, due at `next_attempt_at`.
  std::int64_t enqueue(const std::string& op, const std::string& table, const std::string& row_id,
                       const std::string& payload, std::int64_t next_attempt_at = 0, std::int64_t attempts = 0) {
    auto lease = pool->acquire();
    EXPECT_TRUE(db::enqueue_sync_op(**lease, op, table, row_id, payload, "dev-1", 1).has_value());
    const std::int64_t id = (*lease)->last_insert_rowid();
    EXPECT_TRUE(db::execute(**lease, "UPDATE sync_queue SET next_attempt_at = ?, attempts = ? WHERE id = ?",
                            next_attempt_at, attempts, id)
                    .has_value());
    return id;
  }
  std::vector<db::SyncQueueRow> queue() {
    auto lease = pool->acquire();
    auto st = (*lease)->prepare("SELECT * FROM sync_queue ORDER BY id");
    std::vector<db::SyncQueueRow> rows;
    while (st && st->step().value_or(false)) {
      if (auto row = db::read_sync_queue_row(*st)) rows.push_back(*std::move(row));
    }
    return rows;
  }
};

// The queued payload of a transcript chunk of `meeting`.
inline std::string chunk_payload(const std::string& id, const std::string& meeting, std::int64_t start = 0) {
  return db::transcript_chunk_payload(id, meeting, "text " + id, start, start + 1000, "mic", "dev-1", 1);
}

}  // namespace orvane::test
