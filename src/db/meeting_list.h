// The meeting list: one page of meetings, newest first, of every folder or of one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/meetings.h"

namespace orvane::db {

// ?1 is the folder filter (NULL for every folder), ?2 the page size, ?3 the offset.
inline constexpr std::string_view kListMeetingsSql =
    "SELECT m.id, m.title, m.started_at, m.ended_at, m.duration_ms, m.status, "
    "CASE WHEN s.id IS NULL THEN 0 ELSE 1 END AS has_summary, m.notes, m.folder_id "
    "FROM meetings m LEFT JOIN summaries s ON s.meeting_id = m.id "
    "WHERE (?1 IS NULL OR m.folder_id = ?1) "
    "ORDER BY m.started_at DESC LIMIT ?2 OFFSET ?3";

// At most `limit` meetings after skipping `offset`, by started_at descending, each with
// its summary flag. Without `folder_id` the meetings of every folder and of none are
// listed; with it only those whose folder_id equals it exactly. `limit` and `offset` are
// bound as given (the caller keeps them within its bounds). Failures are SQLite's own
// error, also for a column that does not read as its type.
Result<std::vector<records::MeetingListItem>> list_meeting_rows(
    Pool& pool, std::int64_t limit, std::int64_t offset,
    std::optional<std::string_view> folder_id = std::nullopt);

}  // namespace orvane::db
