/*
 * Reads and changes the rows of one meeting, and records the changes for sync. The readers lease a
 * connection, run one statement and turn its columns into records. The writers hand
 * write_transaction a function that changes the rows and adds the matching sync_queue row on the
 * same connection, so both commit or neither does. Where a payload is built from the stored
 * meeting, it is read after the change and so carries the new values. Old queue rows are deleted
 * before the new one is added, which would otherwise be removed too.
 */
#include "db/queries.h"

#include <utility>

#include "db/sync_queue.h"
#include "util/time.h"
#include "util/uuid.h"

namespace orvane::db {
namespace {

// ---- Statements --------------------------------------------------------------------

constexpr std::string_view kParticipantsSql = "SELECT participants FROM meetings WHERE id = ?";
constexpr std::string_view kSpeakerTimelineSql = "SELECT speaker_timeline FROM meetings WHERE id = ?";

// What hangs off a meeting, in the order it is removed. Each statement takes the meeting
// identifier as its one parameter.
constexpr std::string_view kDependentDeletes[] = {
    "DELETE FROM chunk_embeddings WHERE chunk_id IN "
    "(SELECT id FROM transcript_chunks WHERE meeting_id = ?)",
    "DELETE FROM decisions WHERE meeting_id = ?",
    "DELETE FROM action_items WHERE meeting_id = ?",
    "DELETE FROM summaries WHERE meeting_id = ?",
    "DELETE FROM transcript_chunks WHERE meeting_id = ?",
    "DELETE FROM transcription_chunk_results WHERE job_id IN "
    "(SELECT id FROM transcription_jobs WHERE meeting_id = ?)",
    "DELETE FROM transcription_jobs WHERE meeting_id = ?",
    "DELETE FROM meetings_fts WHERE rowid IN (SELECT rowid FROM meetings WHERE id = ?)",
};
constexpr std::string_view kDeleteMeetingSql = "DELETE FROM meetings WHERE id = ?";
// Queued changes of the meeting: under its identifier, and every change of its children
// (chunks, action items) whose payload names it. json_valid guards json_extract, which
// fails on a payload that is not JSON.
constexpr std::string_view kDropQueuedSql =
    "DELETE FROM sync_queue WHERE row_id = ?1 OR "
    "(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json, '$.meeting_id') END) = ?1";

constexpr std::string_view kSetTitleSql =
    "UPDATE meetings SET title = ?, client_updated_at = ? WHERE id = ?";

// is_final is fixed at 1, and no id column is named, so the chunk's sync identifier is not stored
// in this row.
constexpr std::string_view kInsertChunkSql =
    "INSERT INTO transcript_chunks\n"
    "            (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id,\n"
    "             client_updated_at, filtered)\n"
    "         VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)";

constexpr std::string_view kSetSummaryTextSql =
    "UPDATE summaries SET summary_text = ?, client_updated_at = ? WHERE meeting_id = ?";
constexpr std::string_view kSummaryModelSql = "SELECT model_used FROM summaries WHERE meeting_id = ?";

// IS NOT treats NULL as a value: stored NULL differs from any text, equal texts do not.
constexpr std::string_view kSetNotesSql =
    "UPDATE meetings SET notes = ?, client_updated_at = ? WHERE id = ? AND notes IS NOT ?";
// Limited to updates, so a queued insert or delete of the same meeting stays.
constexpr std::string_view kDropPendingUpdatesSql =
    "DELETE FROM sync_queue WHERE table_name = 'meetings' AND op = 'update' AND row_id = ?";

// Runs `sql` with `args` bound, discarding the changed-row count.
template <class... Args>
Result<> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto r = execute(conn, sql, args...);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The first JSON list stored in column 0 of the row that `sql` finds for `meeting_id`;
// empty for no row, NULL or a text that does not read as such a list.
template <class T, class Parse>
Result<std::vector<T>> read_json_list(Pool& pool, std::string_view sql, std::string_view meeting_id,
                                      Parse parse) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto text = query_optional(**lease, sql, [](Statement& st) { return st.opt_text(0); }, meeting_id);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer optional is empty for no row, the inner one for a NULL column.
  if (!*text || !**text) return std::vector<T>{};
  auto list = parse(***text);
  // Unreadable text is treated like no list, so the caller cannot tell the two apart.
  if (!list) return std::vector<T>{};
  return std::move(*list);
}

}  // namespace


// ---- Readers -----------------------------------------------------------------------

Result<records::MeetingListItem> read_meeting_list_item(const Statement& st) {
  // StrictRow keeps a column's failure until it is asked for, so all nine columns are read first
  // and checked once. The indexes must match the column order of kMeetingRowSql: 6 is the summary
  // flag, 7 the notes, 8 the folder.
  StrictRow r(st);
  records::MeetingListItem item{
      .id = r.text(0),
      .title = r.opt_text(1),
      .started_at = r.int64(2),
      .ended_at = r.opt_int64(3),
      .duration_ms = r.opt_int64(4),
      .status = r.text(5),
      .has_summary = r.int64(6) != 0,
      .notes = r.opt_text(7),
      .folder_id = r.opt_text(8),
  };
  if (r.error()) return std::unexpected(*r.error());
  return item;
}

Result<std::optional<records::MeetingListItem>> get_meeting_row(Pool& pool,
                                                                std::string_view meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // st is declared after lease and so is gone before the connection goes back to the pool.
  auto st = (*lease)->cached(kMeetingRowSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(meeting_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // The first step decides: no row is a normal empty answer, not an error.
  if (!*row) return std::optional<records::MeetingListItem>();

  auto item = read_meeting_list_item(*st);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional(std::move(*item));
}

Result<std::vector<records::TranscriptChunkListItem>> read_transcript_chunks(
    Pool& pool, std::string_view meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kTranscriptChunksSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(meeting_id);
  std::vector<records::TranscriptChunkListItem> items;
  // One failed step or unreadable column gives up the whole list; a partial transcript is never
  // returned.
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    StrictRow r(*st);
    auto text = r.text(0);
    auto start_ms = r.int64(1);
    auto speaker = r.opt_text(2);
    if (r.error()) return std::unexpected(*r.error());
    items.push_back(records::transcript_chunk_list_item(std::move(text), start_ms, std::move(speaker)));
  }
}

Result<std::vector<records::Participant>> read_participants(Pool& pool, std::string_view meeting_id) {
  return read_json_list<records::Participant>(pool, kParticipantsSql, meeting_id,
                                              records::read_participants_text);
}

Result<std::vector<records::MicPoint>> read_speaker_timeline(Pool& pool, std::string_view meeting_id) {
  return read_json_list<records::MicPoint>(pool, kSpeakerTimelineSql, meeting_id,
                                           records::read_speaker_timeline_text);
}

// ---- Writers -----------------------------------------------------------------------

Result<> queue_meeting_update(Connection& conn, std::string_view meeting_id,
                              std::string_view device_id, std::int64_t now) {
  // Reads the row through the caller's connection, so changes not yet committed are in the
  // payload. Call it after the UPDATE, or the old values are queued.
  auto payload = meeting_sync_payload(conn, meeting_id, device_id, now);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return enqueue_sync_op(conn, "update", "meetings", meeting_id, *payload, device_id, now);
}

Result<> delete_meeting_cascade(Pool& pool, std::string_view meeting_id, std::string_view device_id) {
  const std::int64_t now = util::now_unix_ms();
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // The order matters: embeddings are found through transcript_chunks, chunk results through
    // transcription_jobs and the full-text row through the meeting's rowid, so each goes before
    // the rows its subquery reads.
    for (std::string_view sql : kDependentDeletes) {
      // A dependent table that is missing or refuses is passed over: the meeting still goes.
      // But an error that made SQLite roll the whole transaction back ends the operation, or
      // the statements after it would each commit on their own, without the queued delete.
      auto r = run(conn, sql, meeting_id);
      if (!r && !conn.in_transaction()) return std::unexpected(std::move(r.error()));
    }
    // Unlike with the dependent rows, a failure here ends the operation and undoes everything.
    if (auto r = run(conn, kDeleteMeetingSql, meeting_id); !r) return r;
    // Must run before the delete is queued: that new row carries the meeting identifier as its
    // row_id and would match this statement.
    if (auto r = run(conn, kDropQueuedSql, meeting_id); !r) return r;
    if (auto r = enqueue_sync_op(conn, "delete", "meetings", meeting_id, kDeletedPayload,
                                 device_id, now);
        !r)
      return r;
    return {};
  });
}

Result<> set_meeting_title(Pool& pool, std::string_view meeting_id, std::string_view title,
                           std::string_view device_id) {
  // One clock reading serves both the meeting's client_updated_at and its queue row, so the two
  // agree.
  const std::int64_t now = util::now_unix_ms();
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // For a missing meeting this changes no row and still succeeds, because run drops the count;
    // the failure comes from queue_meeting_update below, which finds no meeting to read.
    if (auto r = run(conn, kSetTitleSql, title, now, meeting_id); !r) return r;
    if (auto r = queue_meeting_update(conn, meeting_id, device_id, now); !r) return r;
    return {};
  });
}

Result<> insert_transcript_chunk(Pool& pool, const NewTranscriptChunk& chunk) {
  // Built from the meeting, times and speaker; the text plays no part. Serves as row_id in the
  // queue and as the identifier in the payload.
  const std::string chunk_id =
      chunk_sync_id(chunk.meeting_id, chunk.start_ms, chunk.end_ms, chunk.speaker);
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // Filtered segments are stored too, with filtered = 1, which kTranscriptChunksSql leaves out
    // when reading.
    if (auto r = run(conn, kInsertChunkSql, chunk.meeting_id, chunk.text, chunk.start_ms, chunk.end_ms,
                     chunk.speaker, chunk.device_id, chunk.client_updated_at,
                     static_cast<std::int64_t>(chunk.filtered ? 1 : 0));
        !r)
      return r;
    if (!chunk.filtered) {
      const std::string payload = transcript_chunk_payload(
          chunk_id, chunk.meeting_id, chunk.text, chunk.start_ms, chunk.end_ms, chunk.speaker,
          chunk.device_id, chunk.client_updated_at);
      // Uses the segment's own client_updated_at rather than the clock, so table row, payload and
      // queue row are given the same time.
      if (auto r = enqueue_sync_op(conn, "insert", "transcript_chunks", chunk_id, payload,
                                   chunk.device_id, chunk.client_updated_at);
          !r)
        return r;
    }
    return {};
  });
}

Result<> update_summary_text_row(Pool& pool, std::string_view meeting_id, std::string_view text,
                                 std::string_view device_id) {
  const std::int64_t now = util::now_unix_ms();
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    if (auto r = run(conn, kSetSummaryTextSql, text, now, meeting_id); !r) return r;
    // Names this payload only; the queue row is keyed by the meeting identifier.
    const std::string payload_id = util::uuid_v4();
    auto model = query_optional(conn, kSummaryModelSql,
                                [](Statement& st) { return st.opt_text(0); }, meeting_id);
    if (!model) return std::unexpected(std::move(model.error()));
    // No summary row and a NULL model_used both give "user-edit"; a stored text, even an empty
    // one, is kept.
    const std::string model_used = *model && **model ? ***model : std::string("user-edit");

    const std::string payload =
        summary_payload(payload_id, meeting_id, text, model_used, device_id, now);
    if (auto r = enqueue_sync_op(conn, "update", "summaries", meeting_id, payload, device_id, now);
        !r)
      return r;
    return {};
  });
}

Result<> update_meeting_notes_row(Pool& pool, std::string_view meeting_id, std::string_view notes,
                                  std::string_view device_id) {
  const std::int64_t now = util::now_unix_ms();
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // notes is bound twice, as the new value and for the comparison. With "a" stored, giving "a"
    // again changes 0 rows and giving "b" changes 1.
    auto changed = execute(conn, kSetNotesSql, notes, now, meeting_id, notes);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return {};  // same notes or no such meeting: rolled back, nothing queued

    // The queued payload holds the meeting as it now reads, so older pending updates add nothing.
    // They go before the new update is queued, since this statement would match it as well.
    if (auto r = run(conn, kDropPendingUpdatesSql, meeting_id); !r) return r;
    if (auto r = queue_meeting_update(conn, meeting_id, device_id, now); !r) return r;
    return {};
  });
}

}  // namespace orvane::db
