/*
 * Writes local changes to the sync_queue table, builds the JSON payloads they carry and reads
 * queued rows back. The payload functions only return text; the caller passes it to
 * enqueue_sync_op, which derives a record key from it so that changes belonging to one meeting
 * share a key and a due time. The insert and the meeting select each have a shorter form for a
 * database whose migrations have not yet added a column. Reading back first resolves column names
 * to positions, then reads each value strictly.
 */
#include "db/sync_queue.h"

#include <utility>

#include "db/sqlite.h"
#include "json/flat.h"
#include "json/value.h"
#include "json/write.h"
#include "records/participants.h"
#include "records/summaries.h"
#include "records/transcript.h"
#include "util/time.h"

namespace orvane::db {
namespace {

// A new row is due no sooner than the last queued change of its record, so that a record
// held back by a back-off does not fill the front of the ready index with rows that
// cannot go yet.
constexpr std::string_view kInsertSql =
    "INSERT INTO sync_queue\n"
    "            (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at, record_key,\n"
    "             next_attempt_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, COALESCE((SELECT next_attempt_at FROM sync_queue\n"
    "                 WHERE record_key = ?8 ORDER BY id DESC LIMIT 1), 0))";
// A database that has not reached the step adding `record_key` yet (the notes step queues
// before it) is written without it; that step keys the row later.
constexpr std::string_view kInsertWithoutKeySql =
    "INSERT INTO sync_queue (op, table_name, row_id, payload_json, device_id, client_updated_at, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
// The count always gives one row: 1 with the column, 0 without it or without the table.
constexpr std::string_view kHasRecordKeySql =
    "SELECT COUNT(*) FROM pragma_table_info('sync_queue') WHERE name = 'record_key'";

// meeting_sync_payload reads these columns by position. `participants` stands last so that
// positions 0 to 7 mean the same in the shorter statement; a new column must keep that true.
constexpr std::string_view kMeetingSql =
    "SELECT title, started_at, ended_at, duration_ms, status, folder_id, language, notes, "
    "participants FROM meetings WHERE id = ?";
// A database that has not reached the step adding `participants` yet (the notes step runs
// before it) is read without that column.
constexpr std::string_view kMeetingWithoutParticipantsSql =
    "SELECT title, started_at, ended_at, duration_ms, status, folder_id, language, notes "
    "FROM meetings WHERE id = ?";
constexpr std::string_view kHasParticipantsSql =
    "SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name = 'participants'";

// An absent value becomes an explicit JSON null, so its member stays in the payload.
template <class T>
json::Value value_or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// The prepared meeting select, with or without `participants`. The full statement is the
// usual case; only when it does not prepare is the schema asked why.
db::Result<db::Statement> meeting_statement(db::Connection& conn) {
  auto st = conn.cached(kMeetingSql);
  if (st) return st;
  // With no meetings table at all the count is 0 too, and the shorter select then fails with
  // SQLite's own message. A failed compilation is not cached, so a database without the column
  // goes through this check at every call.
  auto has_column = db::query_one(conn, kHasParticipantsSql,
                                  [](db::Statement& s) { return s.int64(0) > 0; });
  if (!has_column) return std::unexpected(has_column.error());
  if (*has_column) return st;  // the column is there: the failure is another one
  return conn.cached(kMeetingWithoutParticipantsSql);
}

// Names must match exactly, including case, and the first match wins. -1 means the result has no
// such column.
int column_index(const db::Statement& st, std::string_view name) {
  const int n = sqlite3_column_count(st.raw());
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(st.raw(), i);
    if (c && name == c) return i;
  }
  return -1;
}

}  // namespace

// No transaction is opened here: the row joins the caller's, if one is open, and then commits or
// rolls back together with the change it describes.
db::Result<> enqueue_sync_op(db::Connection& conn, std::string_view op, std::string_view table_name,
                             std::string_view row_id, std::string_view payload_json,
                             std::string_view device_id, std::int64_t client_updated_at) {
  const std::int64_t created_at = util::now_unix_ms();
  // This only tests that the full insert compiles. The temporary Statement goes at the end of the
  // condition, which hands the cached handle back before execute() below borrows the same text
  // again.
  if (!conn.cached(kInsertSql)) {
    auto has_key = db::query_one(conn, kHasRecordKeySql, [](db::Statement& s) { return s.int64(0) > 0; });
    // If the schema query fails, or the column is there, control falls through to the full insert,
    // whose own error then reaches the caller.
    if (has_key && !*has_key) {
      auto changed = db::execute(conn, kInsertWithoutKeySql, op, table_name, row_id, payload_json, device_id,
                                 client_updated_at, created_at);
      if (!changed) return std::unexpected(std::move(changed.error()));
      return {};
    }
  }
  // The record key is bound once as ?8 and used twice: stored in the row, and to find the due
  // time. If the newest row of "meeting:m1" has next_attempt_at 5000, the new one gets 5000 as
  // well; with no earlier row it gets 0.
  auto changed = db::execute(conn, kInsertSql, op, table_name, row_id, payload_json, device_id,
                             client_updated_at, created_at,
                             sync_record_key(table_name, op, row_id, payload_json));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::optional<std::string> payload_meeting_id(std::string_view payload) {
  if (auto members = json::read_flat_object(payload)) {
    const json::FlatMember* id = json::find_member(*members, "meeting_id");
    // Once the flat reader accepts the payload its answer is final: a missing or non-string
    // meeting_id gives nothing, without a second parse.
    if (!id || id->kind != json::FlatMember::Kind::string) return std::nullopt;
    return id->text;
  }
  // The full parser runs only for payloads the flat reader does not take; text that it cannot
  // parse either gives nothing.
  auto value = json::parse_value(payload);
  if (!value) return std::nullopt;
  const std::string* id = json::find_string(*value, "meeting_id");
  if (!id) return std::nullopt;
  return *id;
}

// The key groups queued rows by the record they belong to. A meetings row with row_id "m1", a
// chunk deletion with row_id "m1" and a summary whose payload names meeting_id "m1" all give
// "meeting:m1". A folders row "f1" gives "folders:f1".
std::string sync_record_key(std::string_view table_name, std::string_view op, std::string_view row_id,
                            std::string_view payload_json) {
  auto meeting = [](std::string_view id) { return "meeting:" + std::string(id); };
  // For these rows row_id is itself the meeting's identifier, so the payload is not read. Whoever
  // queues a chunk deletion or a prune must pass the meeting's id there.
  const bool by_row_id = table_name == "meetings" || table_name == "transcript_prune" ||
                         (table_name == "transcript_chunks" && op == "delete");
  if (by_row_id) return meeting(row_id);
  if (table_name == "transcript_chunks" || table_name == "summaries" || table_name == "action_items") {
    if (auto id = payload_meeting_id(payload_json)) return meeting(*id);
  }
  // Also reached by a chunk, summary or action item whose payload yields no meeting_id: row "a1"
  // of action_items becomes "action_items:a1" and is not grouped with its meeting. The table
  // prefix keeps equal row ids of different tables apart.
  return std::string(table_name) + ":" + std::string(row_id);
}

// The payload is built from the row as this connection sees it now, so a change to the meeting has
// to be written before the call. A meeting that does not exist is an error, not an empty payload.
db::Result<std::string> meeting_sync_payload(db::Connection& conn, std::string_view meeting_id,
                                             std::string_view device_id,
                                             std::int64_t client_updated_at) {
  auto st = meeting_statement(conn);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(meeting_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::Error{SQLITE_NOTFOUND, std::string(db::kNoRows)});

  db::StrictRow cols(*st);
  auto title = cols.opt_text(0);
  auto started_at = cols.int64(1);
  auto ended_at = cols.opt_int64(2);
  auto duration_ms = cols.opt_int64(3);
  auto status = cols.text(4);
  auto folder_id = cols.opt_text(5);
  auto language = cols.opt_text(6);
  auto notes = cols.opt_text(7);
  // The full select has 9 columns and the shorter one 8, so position 8 is read only where it
  // exists. A missing column is then treated like a NULL one.
  auto participants = sqlite3_column_count(st->raw()) > 8 ? cols.opt_text(8) : std::nullopt;
  // One check covers all the reads above. It must come before the object is built, since a failed
  // read has left 0 or an empty text in its variable.
  if (cols.error()) return std::unexpected(*cols.error());

  json::Value obj = json::Value::object();
  obj["id"] = std::string(meeting_id);
  obj["title"] = value_or_null(title);
  obj["started_at"] = started_at;
  obj["ended_at"] = value_or_null(ended_at);
  obj["duration_ms"] = value_or_null(duration_ms);
  obj["status"] = std::move(status);
  obj["folder_id"] = value_or_null(folder_id);
  obj["language"] = value_or_null(language);
  obj["device_id"] = std::string(device_id);
  obj["client_updated_at"] = client_updated_at;
  // Unlike the nullable members above, which are written as null, notes and participants are left
  // out altogether when NULL.
  if (notes) obj["notes"] = std::move(*notes);
  if (participants) {
    // A text that is not a list of participants is left out, not a failure.
    auto list = records::read_participants_text(*participants);
    // An empty list is left out as well, so the payload does not distinguish it from NULL or
    // unreadable text.
    if (list && !list->empty()) obj["participants"] = records::participants_to_value(*list);
  }
  return json::write_value(obj);
}

// Needs no database read. The status is fixed, so this fits only a meeting that is just starting;
// title, end and duration are not included.
std::string meeting_start_payload(std::string_view meeting_id, std::int64_t started_at,
                                  const std::optional<std::string>& folder_id,
                                  std::string_view device_id, std::int64_t client_updated_at) {
  json::Value obj = json::Value::object();
  obj["client_updated_at"] = client_updated_at;
  obj["device_id"] = std::string(device_id);
  obj["folder_id"] = value_or_null(folder_id);
  obj["id"] = std::string(meeting_id);
  obj["started_at"] = started_at;
  obj["status"] = "recording";
  return json::write_value(obj);
}

std::string transcript_chunk_payload(std::string_view chunk_id, std::string_view meeting_id,
                                     std::string_view text, std::int64_t start_ms,
                                     std::int64_t end_ms, std::string_view speaker,
                                     std::string_view device_id, std::int64_t client_updated_at) {
  // The speaker is always passed as text: an empty one stays an empty string and does not become a
  // missing value. The meeting's id goes to the writer separately.
  records::TranscriptChunkPayload chunk{
      .id = std::string(chunk_id),
      .start_ms = start_ms,
      .end_ms = end_ms,
      .text = std::string(text),
      .speaker = std::string(speaker),
      .device_id = std::string(device_id),
      .client_updated_at = client_updated_at,
  };
  return records::write_queued_transcript_chunk(meeting_id, chunk);
}

std::string summary_payload(std::string_view payload_id, std::string_view meeting_id,
                            std::string_view summary_text, std::string_view model_used,
                            std::string_view device_id, std::int64_t now) {
  // One time serves as both the moment of generation and the client's update time.
  records::SummaryPayload summary{
      .id = std::string(payload_id),
      .summary_text = std::string(summary_text),
      .model_used = std::string(model_used),
      .generated_at = now,
      .device_id = std::string(device_id),
      .client_updated_at = now,
  };
  return records::write_summary_queue_payload(summary, meeting_id);
}

std::string action_item_payload(std::string_view item_id, std::string_view meeting_id,
                                std::string_view text, const std::optional<std::string>& owner,
                                std::string_view device_id, std::int64_t now) {
  // `done` is fixed to false, so this describes a new item and cannot report one as completed.
  records::ActionItemPayload item{
      .id = std::string(item_id),
      .text = std::string(text),
      .owner = owner,
      .done = false,
      .device_id = std::string(device_id),
      .client_updated_at = now,
  };
  return records::write_action_item_queue_payload(item, meeting_id);
}

// sync_record_key does not look into this payload; the key of a transcript_prune row comes from
// its row_id.
std::string transcript_prune_payload(std::string_view meeting_id, std::int64_t watermark) {
  json::Value obj = json::Value::object();
  obj["meeting_id"] = std::string(meeting_id);
  obj["watermark"] = watermark;
  return json::write_value(obj);
}

db::Result<SyncQueueColumns> sync_queue_columns(const db::Statement& st) {
  // This order defines what each position in `at` means, and read_sync_queue_row relies on it: 0
  // is id, 10 is last_error. The assertion below compares only the counts, so a reordering here
  // has to be repeated there by hand.
  static constexpr std::string_view kColumns[] = {
      "id",        "op",         "table_name",      "row_id",   "payload_json", "device_id",
      "client_updated_at", "created_at", "attempts", "next_attempt_at", "last_error"};
  static_assert(std::size(kColumns) == std::size(SyncQueueColumns{}.at));
  SyncQueueColumns columns;
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    columns.at[i] = column_index(st, kColumns[i]);
    // Stopping here keeps -1 from reaching SQLite as a column number. The select may order its
    // columns freely and hold others besides.
    if (columns.at[i] < 0)
      return std::unexpected(
          db::Error{SQLITE_ERROR, "no column found for name: " + std::string(kColumns[i])});
  }
  return columns;
}

// Looks the names up again at every call; a loop over many rows can call sync_queue_columns once
// and use the overload below.
db::Result<SyncQueueRow> read_sync_queue_row(const db::Statement& st) {
  auto columns = sync_queue_columns(st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return read_sync_queue_row(st, *columns);
}

db::Result<SyncQueueRow> read_sync_queue_row(const db::Statement& st, const SyncQueueColumns& columns) {
  // The positions hold only for a statement with the same result columns as the one they were
  // taken from.
  const int* col = columns.at;
  db::StrictRow r(st);
  // Braced initialisers are evaluated from top to bottom, so the error kept is that of the first
  // bad column in this order. Only last_error may be NULL.
  SyncQueueRow row{
      .id = r.int64(col[0]),
      .op = r.text(col[1]),
      .table_name = r.text(col[2]),
      .row_id = r.text(col[3]),
      .payload_json = r.text(col[4]),
      .device_id = r.text(col[5]),
      .client_updated_at = r.int64(col[6]),
      .created_at = r.int64(col[7]),
      .attempts = r.int64(col[8]),
      .next_attempt_at = r.int64(col[9]),
      .last_error = r.opt_text(col[10]),
  };
  if (r.error()) return std::unexpected(*r.error());
  return row;
}

}  // namespace orvane::db
