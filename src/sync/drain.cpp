#include "sync/drain.h"

#include <algorithm>

#include "json/write.h"
#include "state/app.h"
#include "sync/backoff.h"
#include "sync/post_batch.h"
#include "util/log.h"

namespace orvane::sync {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDeleteRowSql = "DELETE FROM sync_queue WHERE id = ?";
// The batch's ids as one JSON array: one statement for the whole batch.
constexpr std::string_view kDeleteBatchSql = "DELETE FROM sync_queue WHERE id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kParkSql = "UPDATE sync_queue SET next_attempt_at = ? WHERE next_attempt_at < ?";
constexpr std::string_view kBackoffSql =
    "UPDATE sync_queue SET attempts = ?, next_attempt_at = ?, last_error = ? WHERE id = ?";
// A row refused for good leaves its record: without a key it holds back none of the
// record's later changes, and changes queued later no longer take its due time. It is
// never due again, so it is never sent again.
constexpr std::string_view kRefuseSql =
    "UPDATE sync_queue SET attempts = ?, next_attempt_at = ?, last_error = ?, record_key = NULL WHERE id = ?";
// The changes of the batch's record queued after it wait at least as long as the batch.
constexpr std::string_view kHoldBackSql =
    "UPDATE sync_queue SET next_attempt_at = ?1 WHERE record_key = (SELECT record_key FROM sync_queue WHERE id = ?2) "
    "AND id > ?3 AND next_attempt_at < ?1";

void emit(DrainEnv& env, records::CaptureEvent event) {
  if (env.emit) env.emit(event);
}

std::optional<db::SyncQueueRow> head_row(db::Pool& pool, std::int64_t now) {
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  auto st = (*lease)->cached(kHeadSql);
  if (!st) return std::nullopt;
  st->bind_all(now);
  auto step = st->step();
  if (!step || !*step) return std::nullopt;
  auto row = db::read_sync_queue_row(*st);
  if (!row) return std::nullopt;
  return *std::move(row);
}

// Steps through the window from the head and stops at the first row that does not join,
// so at most one row past the batch is decoded.
std::vector<db::SyncQueueRow> read_chunk_batch(db::Pool& pool, std::int64_t head_id, std::int64_t now) {
  ChunkBatcher batcher(now, kMaxChunkBatch);
  auto lease = pool.acquire();
  if (!lease) return {};
  auto st = (*lease)->cached(kWindowSql);
  if (!st) return {};
  st->bind_all(head_id, kChunkWindow);
  auto columns = db::sync_queue_columns(*st);
  if (!columns) return {};
  for (;;) {
    auto step = st->step();
    if (!step || !*step) break;
    auto row = db::read_sync_queue_row(*st, *columns);
    if (!row || !batcher.accept(*std::move(row))) break;
  }
  return std::move(batcher).take();
}

// Single statements on the pool; the number of rows changed, 0 on failure.
template <class... Args>
int run_on_pool(db::Pool& pool, std::string_view sql, const Args&... args) {
  auto lease = pool.acquire();
  if (!lease) return 0;
  return db::execute(**lease, sql, args...).value_or(0);
}

std::uint64_t queue_count(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return 0;
  auto n = db::query_one(**lease, kCountSql, [](db::Statement& st) { return st.int64(0); });
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// Removes the batch's rows in one transaction; the number of rows removed. The rows go in
// one statement; only when that fails are they deleted one by one, so that each row that
// refuses is named and the others still go.
int delete_batch(db::Pool& pool, const std::vector<db::SyncQueueRow>& batch) {
  auto lease = pool.acquire();
  auto tx = lease ? db::Transaction::begin(**lease) : db::Result<db::Transaction>(std::unexpected(lease.error()));
  if (!tx) {
    util::log_line("[drain] failed to open transaction to delete batch of " + std::to_string(batch.size()) +
                   " rows");
    return 0;
  }
  std::string ids;
  json::Writer w(ids);
  w.begin_array();
  for (const db::SyncQueueRow& row : batch) w.i64(row.id);
  w.end_array();
  int removed = 0;
  if (auto all = db::execute(tx->connection(), kDeleteBatchSql, ids)) {
    removed = *all;
  } else {
    for (const db::SyncQueueRow& row : batch) {
      auto deleted = db::execute(tx->connection(), kDeleteRowSql, row.id);
      if (!deleted) {
        util::log_line("[drain] failed to delete sync_queue row id=" + std::to_string(row.id));
        continue;
      }
      removed += *deleted;
    }
  }
  if (auto committed = tx->commit(); !committed) {
    util::log_line("[drain] failed to commit batch delete: " + committed.error().message);
    return 0;
  }
  return removed;
}

milliseconds after(bool changed) { return changed ? milliseconds{0} : kIdleSleep; }

// A 4xx answer other than 401, 404 and 429 (which have kinds of their own) and the ones
// below, or a batch the upload could not even build (status 0): sending the same change
// again gets the same answer. A 409 is a conflict with the backend's state of the record,
// which a later try may find cleared; a 408 (an upload a slow link did not finish in time),
// 421 (a connection that reached the wrong server) and 425 (too early) ask for the same
// request again later. These wait like failures in passing.
bool asks_again_later(std::uint16_t status) {
  return status == 408 || status == 409 || status == 421 || status == 425;
}

bool refused_for_good(const net::ApiError& error) {
  return error.kind == net::ApiError::Kind::server &&
         (error.status == 0 || (error.status >= 400 && error.status < 500 && !asks_again_later(error.status)));
}

}  // namespace

bool ChunkBatcher::accept(db::SyncQueueRow row) {
  if (closed_) return false;
  if (batch_.empty()) {
    // A prune or a delete always travels alone.
    if (row.table_name == "transcript_prune" || row.op == "delete") {
      batch_.push_back(std::move(row));
      closed_ = true;
      return true;
    }
  }
  const bool joins = batch_.size() < max_ && row.table_name == "transcript_chunks" && row.op != "delete" &&
                     row.next_attempt_at <= now_ && joins_meeting(row);
  if (!joins) {
    closed_ = true;
    return false;
  }
  batch_.push_back(std::move(row));
  return true;
}

// The first row sets the batch's meeting; its payload is parsed once, like every other.
bool ChunkBatcher::joins_meeting(const db::SyncQueueRow& row) {
  auto id = db::payload_meeting_id(row.payload_json);
  if (batch_.empty()) {
    meeting_id_ = std::move(id);
    return true;
  }
  return id == meeting_id_;
}

std::vector<db::SyncQueueRow> take_chunk_batch(const std::vector<db::SyncQueueRow>& window,
                                               std::int64_t now, std::size_t max) {
  ChunkBatcher batcher(now, max);
  for (const db::SyncQueueRow& row : window) {
    if (!batcher.accept(row)) break;
  }
  return std::move(batcher).take();
}

bool schedule_backoff(DrainEnv& env, const std::vector<db::SyncQueueRow>& batch, const std::string& error,
                      Failure failure) {
  if (failure == Failure::refused) return refuse_for_good(env, batch, error);
  bool changed = false;
  std::int64_t latest = 0;
  for (const db::SyncQueueRow& row : batch) {
    const std::int64_t attempts = row.attempts + 1;
    const std::uint64_t wait_ms = backoff_ms(attempts, kMaxBackoffStep);
    const std::int64_t next = env.clock.now_unix_ms() + static_cast<std::int64_t>(wait_ms);
    util::log_line("[drain] scheduling backoff for table=" + row.table_name + " row_id=" + row.row_id +
                   " attempts=" + std::to_string(attempts) + " error_class=" + error +
                   " backoff_ms=" + std::to_string(wait_ms));
    if (run_on_pool(*env.pool, kBackoffSql, attempts, next, error, row.id) > 0) changed = true;
    emit(env, records::CaptureEvent::SyncError{error, wait_ms});
    latest = std::max(latest, next);
  }
  if (!batch.empty()) (void)run_on_pool(*env.pool, kHoldBackSql, latest, batch.front().id, batch.back().id);
  return changed;
}

bool refuse_for_good(DrainEnv& env, const std::vector<db::SyncQueueRow>& batch, const std::string& error) {
  bool changed = false;
  for (const db::SyncQueueRow& row : batch) {
    const std::int64_t attempts = row.attempts + 1;
    util::log_line("[drain] refused for good: table=" + row.table_name + " row_id=" + row.row_id +
                   " attempts=" + std::to_string(attempts) + " error_class=" + error +
                   " \u2014 kept, never sent again, no longer holding back its record");
    if (run_on_pool(*env.pool, kRefuseSql, attempts, db::kNeverDue, error, row.id) > 0) changed = true;
  }
  return changed;
}

std::chrono::milliseconds drain_pass(DrainEnv& env, DrainState& state) {
  db::Pool& pool = *env.pool;
  // The account whose rows this pass reads: once a sign-out or another account's sign-in
  // has moved on from it, the batch is not sent under whatever token is stored by then.
  BackendEnv backend = env.backend;
  backend.auth.account = auth::account_generation(backend.auth.session);
  const std::int64_t now = env.clock.now_unix_ms();
  auto head = head_row(pool, now);
  if (!head) {
    emit(env, records::CaptureEvent::SyncIdle{env.last_sync_at.load()});
    return kIdleSleep;
  }

  std::vector<db::SyncQueueRow> batch;
  if (head->table_name == "transcript_chunks") {
    // The head may have gone since it was read; then the window starts later and may
    // give nothing that qualifies.
    batch = read_chunk_batch(pool, head->id, now);
  } else {
    batch.push_back(*head);
  }
  if (batch.empty()) return kIdleSleep;
  const db::SyncQueueRow& first = batch.front();

  // An identifier that cannot stand as a path segment would reach another route, or
  // none: such a change can never be sent, so it leaves the queue unsent.
  if (auto id = request_path_id(first); id && !is_usable_path_id(*id)) {
    util::log_line("[drain] dropping " + std::to_string(batch.size()) + " sync_queue row(s) from id=" +
                   std::to_string(first.id) + " table=" + first.table_name + " op=" + first.op +
                   ": unusable id \"" + *id + "\" for the request path");
    return after(delete_batch(pool, batch) > 0);
  }

  auto posted = post_batch(backend, batch);
  const std::optional<std::int64_t> refreshed_for = std::exchange(state.refreshed_for, std::nullopt);
  if (posted) {
    const int removed = delete_batch(pool, batch);
    env.last_sync_at.store(env.clock.now_unix_ms());
    emit(env, records::CaptureEvent::SyncProgress{queue_count(pool), first.table_name});
    return after(removed > 0);
  }

  const net::ApiError& error = posted.error();
  // The rows were read for the account before: the next pass reads the queue anew.
  if (error.kind == net::ApiError::Kind::network && error.text == auth::kAccountChangedBeforeSend) {
    return milliseconds{0};
  }
  // The process is ending and gave the request up: the batch stays as it was, with no
  // try counted, as after a crash.
  if (error.kind == net::ApiError::Kind::network && error.text.starts_with(net::kCancelledText)) {
    return kIdleSleep;
  }
  switch (error.kind) {
    case net::ApiError::Kind::unauthenticated: {
      if (refreshed_for == first.id) {
        // The token was just renewed and the backend still refuses it: refreshing again
        // would loop without end.
        return after(schedule_backoff(env, batch, error.display()));
      }
      util::log_line("[drain] 401 for table=" + first.table_name + " batch_size=" + std::to_string(batch.size()) +
                     " \u2014 refreshing token");
      auto refreshed = auth::refresh_tokens(env.backend.auth);
      if (refreshed) {
        state.refreshed_for = first.id;
        return milliseconds{0};
      }
      // Nobody is signed in (or the service just ended the session): nothing can be sent,
      // and the rows wait as they are for the next sign-in.
      const auth::AuthError::Kind kind = refreshed.error().kind;
      if (kind == auth::AuthError::Kind::not_signed_in || kind == auth::AuthError::Kind::ended) return kSignedOutSleep;
      return after(schedule_backoff(env, batch, "auth_failed: " + refreshed.error().text()));
    }
    case net::ApiError::Kind::not_found:
      if (first.op == "delete") {
        util::log_line("[drain] 404 for table=" + first.table_name + " row_id=" + first.row_id +
                       " op=delete \u2014 removing from queue");
        return after(run_on_pool(pool, kDeleteRowSql, first.id) > 0);
      }
      return after(schedule_backoff(env, batch, "not_found_on_" + first.op,
                                    first.attempts + 1 >= kNotFoundTries ? Failure::refused : Failure::passing));
    case net::ApiError::Kind::kill_switched: {
      util::log_line("[drain] 503 kill-switch active \u2014 pausing queue for 5 min");
      const std::int64_t until = env.clock.now_unix_ms() + kKillSwitchPauseMs;
      (void)run_on_pool(pool, kParkSql, until, until);
      emit(env, records::CaptureEvent::SyncError{"at_capacity", static_cast<std::uint64_t>(kKillSwitchPauseMs)});
      return kKillSwitchSleep;
    }
    default:
      return after(schedule_backoff(env, batch, error.display(),
                                    refused_for_good(error) ? Failure::refused : Failure::passing));
  }
}

void drain_sync_queue(DrainEnv env, std::stop_token stop) {
  DrainState state;
  while (!stop.stop_requested()) {
    const milliseconds wait = drain_pass(env, state);
    if (wait.count() > 0 && !env.clock.sleep_for(wait, stop)) return;
  }
}

void start_sync_drain(state::App& app) {
  auto pool = app.pool.load();
  if (!pool) return;
  (void)app.runtime.spawn_loop([&app, pool = std::move(pool)](std::stop_token stop) {
    DrainEnv env{
        .pool = pool,
        .backend = BackendEnv{auth::AuthEnv{app.session_file, app.addresses, app.clock}},
        .clock = app.clock,
        .emit = [&app](const records::CaptureEvent& event) {
          app.shell.emit("capture-event", records::write_capture_event(event));
        },
        .last_sync_at = app.sync_state.last_sync_at,
    };
    drain_sync_queue(std::move(env), stop);
  });
}

}  // namespace orvane::sync
