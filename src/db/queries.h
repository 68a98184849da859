// The meeting store: queries on one meeting's rows that several subsystems share.
//
// The writers each run one transaction on the write pool that also holds the sync_queue
// row of their change; when any step fails the transaction is rolled back, so neither the
// change nor its queue row is left. The readers run single statements outside any
// transaction. Failures carry SQLite's own message; a missing row that had to be there is
// kNoRows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/meetings.h"
#include "records/participants.h"
#include "records/transcript.h"

namespace orvane::db {

// ---- Readers -----------------------------------------------------------------------

// One meeting list row from the current row of a statement whose columns are, in order:
// id, title, started_at, ended_at, duration_ms, status, has-summary flag, notes,
// folder_id (the shape of every meeting list, search and single-meeting query).
Result<records::MeetingListItem> read_meeting_list_item(const Statement& st);

// One meeting by identifier, in the columns of read_meeting_list_item.
inline constexpr std::string_view kMeetingRowSql =
    "SELECT m.id, m.title, m.started_at, m.ended_at, m.duration_ms, m.status, "
    "CASE WHEN s.id IS NULL THEN 0 ELSE 1 END, m.notes, m.folder_id "
    "FROM meetings m LEFT JOIN summaries s ON s.meeting_id = m.id WHERE m.id = ?";

// The meeting with its summary flag; none when no meeting has the identifier.
Result<std::optional<records::MeetingListItem>> get_meeting_row(Pool& pool,
                                                                std::string_view meeting_id);

// The visible transcript of one meeting, in time order.
inline constexpr std::string_view kTranscriptChunksSql =
    "SELECT text, start_ms, speaker FROM transcript_chunks "
    "WHERE meeting_id = ? AND COALESCE(filtered, 0) = 0 ORDER BY start_ms ASC";

// The meeting's transcript as shown: rows not marked filtered, by start time; a row
// without speaker is listed as "unknown".
Result<std::vector<records::TranscriptChunkListItem>> read_transcript_chunks(
    Pool& pool, std::string_view meeting_id);

// The meeting's participant list and open-microphone timeline. A missing meeting, a NULL
// column or a text that is not such a list all give an empty list; only a failing query
// is an error.
Result<std::vector<records::Participant>> read_participants(Pool& pool, std::string_view meeting_id);
Result<std::vector<records::MicPoint>> read_speaker_timeline(Pool& pool, std::string_view meeting_id);

// ---- Writers -----------------------------------------------------------------------

// Queues the meeting as it now reads on `conn` (inside the caller's open transaction) as
// an update of "meetings".
Result<> queue_meeting_update(Connection& conn, std::string_view meeting_id, std::string_view device_id,
                              std::int64_t now);

// Deletes the meeting with every row that hangs off it, its full-text row included (a
// dependent table that is missing or refuses is passed over), drops every queued change
// of the meeting (its row_id is the meeting identifier, or its payload's "meeting_id"
// is), and queues one "delete" of "meetings". A meeting that does not exist is no
// failure: the delete is still queued.
Result<> delete_meeting_cascade(Pool& pool, std::string_view meeting_id, std::string_view device_id);

// Stores `title` exactly as given and queues the changed meeting. A missing meeting fails
// with kNoRows and queues nothing.
Result<> set_meeting_title(Pool& pool, std::string_view meeting_id, std::string_view title,
                           std::string_view device_id);

// One transcript segment to store. Times are milliseconds from the start of the recording.
struct NewTranscriptChunk {
  std::string meeting_id;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string speaker;
  std::string device_id;
  std::int64_t client_updated_at = 0;  // Unix ms
  bool filtered = false;               // removed by the transcript filters: stored, never queued
};

// Stores the segment and, unless it is filtered, queues it under its chunk_sync_id.
Result<> insert_transcript_chunk(Pool& pool, const NewTranscriptChunk& chunk);

// Replaces the text of the meeting's summary and queues the summary change (with a new
// payload identifier; "model_used" is "user-edit" when the meeting has no summary row).
// A meeting without a summary row gets none: the change is queued all the same.
Result<> update_summary_text_row(Pool& pool, std::string_view meeting_id, std::string_view text,
                                 std::string_view device_id);

// Replaces the meeting's notes and queues the changed meeting in place of its pending
// updates. Notes equal to the stored ones, or a missing meeting, change and queue nothing.
Result<> update_meeting_notes_row(Pool& pool, std::string_view meeting_id, std::string_view notes,
                                  std::string_view device_id);

}  // namespace orvane::db
