// The full-text index of meetings: an FTS5 table over each meeting's title and summary
// text, kept in step by triggers, and the search that reads it.
//
// meetings_fts is an ordinary FTS5 table (it stores its column values), so the
// UNINDEXED meeting_id reads back from every hit and the triggers may update a single
// column. Each index row shares its rowid with its meeting's row in `meetings`: the
// triggers find a meeting's row by rowid, and the search joins on both the rowid and the
// identifier. Deleting a meeting removes its row; a row that outlives its meeting all
// the same (a meeting removed by other means) matches no meeting and is replaced when a
// new meeting takes its rowid, so a meeting that is stored again gets one row, never a
// second.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/meetings.h"

namespace orvane::db {

// The names of the four triggers that keep meetings_fts in step.
inline constexpr std::array<std::string_view, 4> kSearchIndexTriggers = {
    "meetings_fts_after_insert",
    "meetings_fts_after_title_update",
    "meetings_fts_after_summary_insert",
    "meetings_fts_after_summary_text_update",
};

// The statements that build the index, in order: the table, the four triggers, and the
// backfill of every meeting that has no row yet. Each is safe to run again.
extern const std::array<std::string_view, 6> kSearchIndexStatements;

// Drops the four triggers, in the order of kSearchIndexTriggers. Run before
// kSearchIndexStatements only when meetings_fts is missing: triggers left without their
// table make every insert into meetings fail, and may have been written for another
// table layout.
extern const std::array<std::string_view, 4> kSearchIndexTriggerDrops;

// Rebuilds the index from the rows it stores. Deleting rows leaves their words in the
// index's segments (as delete markers, too) until a merge; after every row is deleted,
// the rebuild leaves none.
inline constexpr std::string_view kSearchIndexRebuildSql = "INSERT INTO meetings_fts (meetings_fts) VALUES ('rebuild')";

// The FTS5 match expression for the user's search text: the text trimmed of Unicode white
// space, with every '"' and '*' removed, every ':' and NUL turned into a blank, trimmed
// again, then quoted as one phrase whose last word matches as a prefix. Inside the quotes
// FTS5 reads nothing as syntax (AND, OR, NEAR, '^', brackets are words or separators).
// Nothing when no text is left, or when `query` is not valid UTF-8.
std::optional<std::string> fts_phrase_query(std::string_view query);

// The join on the rowid as well as the identifier drops rows that outlived their meeting,
// also when the same meeting was stored again under another rowid.
inline constexpr std::string_view kSearchMeetingsSql =
    "SELECT m.id, m.title, m.started_at, m.ended_at, m.duration_ms, m.status, "
    "CASE WHEN s.id IS NULL THEN 0 ELSE 1 END AS has_summary, m.notes, m.folder_id "
    "FROM meetings_fts f JOIN meetings m ON m.rowid = f.rowid AND m.id = f.meeting_id "
    "LEFT JOIN summaries s ON s.meeting_id = m.id "
    "WHERE meetings_fts MATCH ? ORDER BY rank LIMIT ?";

// The meetings whose title or summary text matches `query` (see fts_phrase_query), best
// match (BM25) first, at most `limit` rows (the caller keeps it within its bounds). A
// query that leaves no text gives no rows and runs no statement. Failures are SQLite's
// own error, also for a column that does not read as its type.
Result<std::vector<records::MeetingListItem>> search_meeting_rows(Pool& pool, std::string_view query,
                                                                  std::int64_t limit);

}  // namespace orvane::db
