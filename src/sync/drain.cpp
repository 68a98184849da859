#include "sync/drain.h"

#include <algorithm>

#include "json/flat.h"
#include "json/value.h"
#include "lib/app.h"
#include "sync/post_batch.h"
#include "util/log.h"

namespace orvane::sync {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDeleteRowSql = "DELETE FROM sync_queue WHERE id = ?";
// The batch's ids as one JSON array: one statement and one commit for the whole batch.
constexpr std::string_view kDeleteBatchSql = "DELETE FROM sync_queue WHERE id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kParkSql = "UPDATE sync_queue SET next_attempt_at = ? WHERE next_attempt_at < ?";
constexpr std::string_view kBackoffSql =
    "UPDATE sync_queue SET attempts = ?, next_attempt_at = ?, last_error = ? WHERE id = ?";

void emit(DrainEnv& env, records::CaptureEvent event) {
  if (env.emit) env.emit(event);
}

std::optional<SyncQueueRow> head_row(db::Pool& pool, std::int64_t now) {
  auto lease = pool.acquire();
  if (!lease) return std::nullopt;
  auto st = (*lease)->cached(kHeadSql);
  if (!st) return std::nullopt;
  st->bind_all(now);
  auto step = st->step();
  if (!step || !*step) return std::nullopt;
  auto row = read_sync_queue_row(*st);
  if (!row) return std::nullopt;
  return *std::move(row);
}

// Steps through the window from the head and stops at the first row that does not join,
// so at most one row past the batch is decoded.
std::vector<SyncQueueRow> read_chunk_batch(db::Pool& pool, std::int64_t head_id, std::int64_t now) {
  ChunkBatcher batcher(now, kMaxChunkBatch);
  auto lease = pool.acquire();
  if (!lease) return {};
  auto st = (*lease)->cached(kWindowSql);
  if (!st) return {};
  st->bind_all(head_id, kChunkWindow);
  auto columns = sync_queue_columns(*st);
  if (!columns) return {};
  for (;;) {
    auto step = st->step();
    if (!step || !*step) break;
    auto row = read_sync_queue_row(*st, *columns);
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

// The success delete, as one statement (so all of the batch or none of it); the number
// of rows it removed (0 when it failed).
int delete_batch(db::Pool& pool, const std::vector<SyncQueueRow>& batch) {
  std::string ids = "[";
  for (const SyncQueueRow& row : batch) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(row.id);
  }
  ids += ']';
  auto lease = pool.acquire();
  auto removed = lease ? db::execute(**lease, kDeleteBatchSql, ids) : db::Result<int>(std::unexpected(lease.error()));
  if (!removed) {
    util::log_line("[drain] failed to delete batch of " + std::to_string(batch.size()) +
                   " rows: " + removed.error().message);
    return 0;
  }
  return *removed;
}

milliseconds after(bool changed) { return changed ? milliseconds{0} : kIdleSleep; }

}  // namespace

std::optional<std::string> payload_meeting_id(std::string_view payload) {
  if (auto members = json::read_flat_object(payload)) {
    const json::FlatMember* id = json::find_member(*members, "meeting_id");
    if (!id || id->kind != json::FlatMember::Kind::string) return std::nullopt;
    return id->text;
  }
  auto value = json::parse_value(payload);
  if (!value) return std::nullopt;
  const std::string* id = json::find_string(*value, "meeting_id");
  if (!id) return std::nullopt;
  return *id;
}

bool ChunkBatcher::accept(SyncQueueRow row) {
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
bool ChunkBatcher::joins_meeting(const SyncQueueRow& row) {
  auto id = payload_meeting_id(row.payload_json);
  if (batch_.empty()) {
    meeting_id_ = std::move(id);
    return true;
  }
  return id == meeting_id_;
}

std::vector<SyncQueueRow> take_chunk_batch(const std::vector<SyncQueueRow>& window, std::int64_t now,
                                           std::size_t max) {
  ChunkBatcher batcher(now, max);
  for (const SyncQueueRow& row : window) {
    if (!batcher.accept(row)) break;
  }
  return std::move(batcher).take();
}

bool schedule_backoff(DrainEnv& env, const std::vector<SyncQueueRow>& batch, const std::string& error) {
  bool changed = false;
  for (const SyncQueueRow& row : batch) {
    const std::int64_t attempts = row.attempts + 1;
    const std::uint32_t step = std::min<std::uint32_t>(static_cast<std::uint32_t>(attempts), 8);
    const std::uint64_t backoff_ms = std::uint64_t{1000} << step;
    const std::int64_t next = env.clock.now_unix_ms() + static_cast<std::int64_t>(backoff_ms);
    util::log_line("[drain] scheduling backoff for table=" + row.table_name + " row_id=" + row.row_id +
                   " attempts=" + std::to_string(attempts) + " error_class=" + error +
                   " backoff_ms=" + std::to_string(backoff_ms));
    if (run_on_pool(*env.pool, kBackoffSql, attempts, next, error, row.id) > 0) changed = true;
    emit(env, records::CaptureEvent::SyncError{error, backoff_ms});
  }
  return changed;
}

std::chrono::milliseconds drain_pass(DrainEnv& env, DrainState& state) {
  db::Pool& pool = *env.pool;
  const std::int64_t now = env.clock.now_unix_ms();
  auto head = head_row(pool, now);
  if (!head) {
    emit(env, records::CaptureEvent::SyncIdle{env.last_sync_at.load()});
    return kIdleSleep;
  }

  std::vector<SyncQueueRow> batch;
  if (head->table_name == "transcript_chunks") {
    // The head may have gone since it was read; then the window starts later and may
    // give nothing that qualifies.
    batch = read_chunk_batch(pool, head->id, now);
  } else {
    batch.push_back(*head);
  }
  if (batch.empty()) return kIdleSleep;
  const SyncQueueRow& first = batch.front();

  auto posted = post_batch(env.backend, batch);
  const std::optional<std::int64_t> refreshed_for = std::exchange(state.refreshed_for, std::nullopt);
  if (posted) {
    const int removed = delete_batch(pool, batch);
    env.last_sync_at.store(env.clock.now_unix_ms());
    emit(env, records::CaptureEvent::SyncProgress{queue_count(pool), first.table_name});
    return after(removed > 0);
  }

  const ApiError& error = posted.error();
  switch (error.kind) {
    case ApiError::Kind::unauthenticated: {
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
      return after(schedule_backoff(env, batch, "auth_failed: " + refreshed.error().text()));
    }
    case ApiError::Kind::not_found:
      if (first.op == "delete") {
        util::log_line("[drain] 404 for table=" + first.table_name + " row_id=" + first.row_id +
                       " op=delete \u2014 removing from queue");
        return after(run_on_pool(pool, kDeleteRowSql, first.id) > 0);
      }
      return after(schedule_backoff(env, batch, "not_found_on_" + first.op));
    case ApiError::Kind::kill_switched: {
      util::log_line("[drain] 503 kill-switch active \u2014 pausing queue for 5 min");
      const std::int64_t until = env.clock.now_unix_ms() + kKillSwitchPauseMs;
      (void)run_on_pool(pool, kParkSql, until, until);
      emit(env, records::CaptureEvent::SyncError{"at_capacity", static_cast<std::uint64_t>(kKillSwitchPauseMs)});
      return kKillSwitchSleep;
    }
    default:
      return after(schedule_backoff(env, batch, error.display()));
  }
}

void drain_sync_queue(DrainEnv env, std::stop_token stop) {
  DrainState state;
  while (!stop.stop_requested()) {
    const milliseconds wait = drain_pass(env, state);
    if (wait.count() > 0 && !env.clock.sleep_for(wait, stop)) return;
  }
}

void start_sync_drain(lib::App& app) {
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
