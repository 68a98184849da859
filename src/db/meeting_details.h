// Reads of one opened meeting that only the library shows: its summary text and its
// action items. Single statements on the pool, outside any transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/summaries.h"

namespace orvane::db {

inline constexpr std::string_view kMeetingSummaryTextSql = "SELECT summary_text FROM summaries WHERE meeting_id = ?";
inline constexpr std::string_view kActionItemsSql =
    "SELECT text, owner, due_date, done FROM action_items WHERE meeting_id = ? ORDER BY id ASC";

// The text of the meeting's summary; none when it has no summary row (or does not exist).
Result<std::optional<std::string>> read_meeting_summary_text(Pool& pool, std::string_view meeting_id);

// The meeting's action items in the order they were stored; `done` is any stored value but 0.
Result<std::vector<records::ActionItemListItem>> read_action_items(Pool& pool, std::string_view meeting_id);

}  // namespace orvane::db
