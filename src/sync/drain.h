// The drain: the one background loop that sends the queued changes of `sync_queue` to the
// backend, oldest first, and deletes them once the backend took them.
//
// Consecutive transcript-chunk rows of one meeting travel in one request; a 401 asks for
// one token refresh; a 404 on a delete drops the row; a 503 (the backend's kill switch)
// parks the whole queue for five minutes; every other failure puts the batch on an
// exponential back-off. A failure in passing (the network, an answer that is not the
// backend's, a 5xx, 429, 409, 401) holds back the later changes of the batch's record and
// is tried again; a change refused for good (another 4xx, a batch that cannot be built, a
// 404 on an insert or update at its last try) is never sent again: it stays queued with
// its error, to be counted and named as not accepted, and lets them go. A pass that
// changed nothing in the queue waits the idle interval before the next, so no answer of
// the backend or the database can make the loop spin.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sync_queue.h"
#include "records/capture_event.h"
#include "runtime/clock.h"
#include "sync/api_client.h"

namespace orvane::state {
struct App;
}

namespace orvane::sync {

inline constexpr std::chrono::milliseconds kIdleSleep{2000};
// The pause while nobody is signed in (or the service ended the session): the rows wait
// untouched, and the next sign-in's changes go out this long after it at most.
inline constexpr std::chrono::milliseconds kSignedOutSleep{10000};
inline constexpr std::chrono::milliseconds kKillSwitchSleep{60'000};
inline constexpr std::int64_t kKillSwitchPauseMs = 300'000;
inline constexpr std::int64_t kChunkWindow = 400;
inline constexpr std::size_t kMaxChunkBatch = 100;
// A 404 on an insert or update is taken as passing (the record may reach the backend
// late) until the change's attempt of this number, which refuses it for good.
inline constexpr std::int64_t kNotFoundTries = 5;

// The reads of every pass: the head, the window of rows from it and the count that
// SyncProgress reports.
//
// The head is the due row that comes first in idx_sync_queue_ready (due time, then queue
// order) and has no earlier change of its record still queued: a record whose change
// waits on a back-off holds its later changes back while other records go on. A change
// refused for good has left its record (its key is NULL), holds nothing back and is never
// taken, whatever its due time says (one of an older version kept its back-off). The walk
// of the index stops at the first row it takes, so an idle pass is one index probe
// however many rows are parked, and the record check is one probe of
// idx_sync_queue_record. Rows queued behind a waiting change inherit its due time
// (enqueue_sync_op, schedule_backoff), so the walk seldom meets a row it must pass over.
inline constexpr std::string_view kHeadSql =
    "SELECT * FROM sync_queue AS q WHERE next_attempt_at <= ?1 "
    "AND (record_key IS NOT NULL OR last_error IS NULL) AND NOT EXISTS "
    "(SELECT 1 FROM sync_queue AS e WHERE e.record_key = q.record_key AND e.id < q.id) "
    "ORDER BY next_attempt_at, id LIMIT 1";
inline constexpr std::string_view kWindowSql = "SELECT * FROM sync_queue WHERE id >= ? ORDER BY id LIMIT ?";
inline constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM sync_queue";

// What the loop needs: the write pool, the backend, the clock it reads and sleeps on, the
// event sink ("capture-event") and where it publishes the time of its last success.
struct DrainEnv {
  std::shared_ptr<db::Pool> pool;
  BackendEnv backend;
  runtime::Clock& clock;
  std::function<void(const records::CaptureEvent&)> emit;
  std::atomic<std::int64_t>& last_sync_at;
};

// Memory of the loop between passes.
struct DrainState {
  // The head row whose 401 was answered by a successful refresh: a second 401 for it
  // backs off instead of refreshing again.
  std::optional<std::int64_t> refreshed_for;
};

// Builds a batch from consecutive rows offered one at a time: the first row alone when it
// is a prune or a delete, else the run of due, non-delete transcript-chunk rows with the
// same payload meeting id, at most `max` of them. accept() answers false at the first row
// that does not join (and for every row after), so a reader can stop there.
class ChunkBatcher {
 public:
  ChunkBatcher(std::int64_t now, std::size_t max) : now_(now), max_(max) {}
  bool accept(db::SyncQueueRow row);
  std::vector<db::SyncQueueRow> take() && { return std::move(batch_); }

 private:
  bool joins_meeting(const db::SyncQueueRow& row);
  std::int64_t now_;
  std::size_t max_;
  bool closed_ = false;
  std::optional<std::string> meeting_id_;
  std::vector<db::SyncQueueRow> batch_;
};

// The batch that the window's first rows make (copies); the window is left as it is.
std::vector<db::SyncQueueRow> take_chunk_batch(const std::vector<db::SyncQueueRow>& window,
                                               std::int64_t now, std::size_t max);

// How a failed batch stands to the later changes of its record.
enum class Failure { passing, refused };

// Puts every row of the batch on back-off with `error` and reports each (SyncError), and
// the later queued changes of the batch's record become due no sooner than the batch. A
// batch refused for good goes to refuse_for_good instead. True when at least one row's
// update changed the queue.
bool schedule_backoff(DrainEnv& env, const std::vector<db::SyncQueueRow>& batch, const std::string& error,
                      Failure failure = Failure::passing);

// Keeps every row of the batch with `error`, never due again (db::kNeverDue), outside its
// record. No back-off is reported: nothing is tried again. True when a row changed.
bool refuse_for_good(DrainEnv& env, const std::vector<db::SyncQueueRow>& batch, const std::string& error);

// One pass of the loop; answers how long to wait before the next (zero: at once).
std::chrono::milliseconds drain_pass(DrainEnv& env, DrainState& state);

// Runs passes until `stop` fires.
void drain_sync_queue(DrainEnv env, std::stop_token stop);

// The start-up slot: starts the drain on a thread of its own with the application's pool,
// backend, clock and event sink. Nothing happens when the database is not open.
void start_sync_drain(state::App& app);

}  // namespace orvane::sync
