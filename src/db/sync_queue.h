// The sync queue: every change to a synchronised table leaves one row in `sync_queue`,
// written on the same connection, inside the same transaction, as the change itself, so
// that the drain sees the row exactly when the change commits and never without it.
//
// This module is the only writer of queue rows. It also makes the payload texts that the
// producers queue: compact JSON objects whose keys stand in ascending byte order.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/uuid.h"

namespace orvane::db {

// Appends one change to the queue on `conn` (the connection of the producer's open
// transaction; only the transcript prune is queued outside one). The new row carries its
// record's key (sync_record_key) and is due when the record's last queued change is due:
// at once (next_attempt_at 0) unless an earlier change of the record waits on a back-off.
// No attempts, no error; created_at is taken here. The arguments are stored as given; a
// failure (an op other than insert, update or delete, for one) is SQLite's error, and no
// row is written.
db::Result<> enqueue_sync_op(db::Connection& conn, std::string_view op, std::string_view table_name,
                             std::string_view row_id, std::string_view payload_json,
                             std::string_view device_id, std::int64_t client_updated_at);

// The queued form of the meeting `meeting_id` as the row reads on `conn` now (inside the
// caller's transaction, so it carries the caller's own uncommitted change): "id",
// "title", "started_at", "ended_at", "duration_ms", "status", "folder_id", "language"
// (null where the column is), the two arguments, "notes" only when the column is not NULL,
// and "participants" only when the column holds a non-empty list of participants. A
// missing meeting fails with db::kNoRows.
db::Result<std::string> meeting_sync_payload(db::Connection& conn, std::string_view meeting_id,
                                             std::string_view device_id,
                                             std::int64_t client_updated_at);

// The identifier under which a transcript segment is synchronised (its payload "id" and
// its queue row_id): the same four values give the same identifier on every device.
inline std::string chunk_sync_id(std::string_view meeting_id, std::int64_t start_ms,
                                 std::int64_t end_ms, std::string_view speaker) {
  return util::transcript_chunk_sync_id(meeting_id, start_ms, end_ms, speaker);
}

// The text of the payload's string member "meeting_id", or none.
std::optional<std::string> payload_meeting_id(std::string_view payload);

// The record a queued change belongs to, the unit of sync order: the drain never sends a
// change of a record while an earlier change of that record is still queued, unless the
// backend refused that one for good (the drain then clears its key). A meeting
// and what is queued under it (its transcript chunks and prune, its summary and action
// items) are one record, "meeting:" and its identifier; any other row is its table and
// row id ("folders:f1"). A meeting-scoped row without a readable meeting id stands alone.
std::string sync_record_key(std::string_view table_name, std::string_view op, std::string_view row_id,
                            std::string_view payload_json);

// ---- Payloads of the queued changes ------------------------------------------------

// The payload of a deleted meeting, folder or template.
inline constexpr std::string_view kDeletedPayload = "{}";

// Queued as "insert" of "meetings" when a recording starts: six keys, "status" always
// "recording", "folder_id" null when the recording goes into no folder.
std::string meeting_start_payload(std::string_view meeting_id, std::int64_t started_at,
                                  const std::optional<std::string>& folder_id,
                                  std::string_view device_id, std::int64_t client_updated_at);

// Queued as "insert" of "transcript_chunks" under row_id `chunk_id` (chunk_sync_id of the
// segment): eight keys, "speaker" always a string.
std::string transcript_chunk_payload(std::string_view chunk_id, std::string_view meeting_id,
                                     std::string_view text, std::int64_t start_ms,
                                     std::int64_t end_ms, std::string_view speaker,
                                     std::string_view device_id, std::int64_t client_updated_at);

// Queued as "update" of "summaries" under the meeting identifier, both by a generated
// summary and by an edit of its text. `payload_id` is a new random UUID for every change;
// "generated_at" and "client_updated_at" are both `now`.
std::string summary_payload(std::string_view payload_id, std::string_view meeting_id,
                            std::string_view summary_text, std::string_view model_used,
                            std::string_view device_id, std::int64_t now);

// Queued as "insert" of "action_items" under row_id `item_id`, a new random UUID that the
// local row does not keep; "done" is false.
std::string action_item_payload(std::string_view item_id, std::string_view meeting_id,
                                std::string_view text, const std::optional<std::string>& owner,
                                std::string_view device_id, std::int64_t now);

// Queued as "delete" of "transcript_prune" under the meeting identifier once a meeting's
// transcript has been replaced; `watermark` is the client_updated_at of every new row.
std::string transcript_prune_payload(std::string_view meeting_id, std::int64_t watermark);

// ---- Changes refused for good -----------------------------------------------------

// A change the backend refused for good is kept, with its refusal in last_error and its
// record key cleared (it holds back no later change of its record), so that it can be
// counted and named as not accepted until the account's data is emptied. It is never sent
// again: its due time is this one, and nothing that makes rows due touches it.
inline constexpr std::int64_t kNeverDue = std::numeric_limits<std::int64_t>::max();

// ---- Reading the queue -------------------------------------------------------------

// One row of `sync_queue`, one field per column in column order.
struct SyncQueueRow {
  std::int64_t id = 0;
  std::string op;
  std::string table_name;
  std::string row_id;
  std::string payload_json;
  std::string device_id;
  std::int64_t client_updated_at = 0;
  std::int64_t created_at = 0;
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::string> last_error;
};

// Reads the current row of `st` (a "SELECT *" of sync_queue, or any select that names the
// eleven columns) by column name. A missing column, or a value of another type than its
// field's, fails the read.
db::Result<SyncQueueRow> read_sync_queue_row(const db::Statement& st);

// The positions of the eleven columns in the result of `st`, in field order: found once
// for all the rows of a statement. A missing column fails as it fails a read.
struct SyncQueueColumns {
  int at[11];
};
db::Result<SyncQueueColumns> sync_queue_columns(const db::Statement& st);
db::Result<SyncQueueRow> read_sync_queue_row(const db::Statement& st, const SyncQueueColumns& columns);

}  // namespace orvane::db
