// The library's reads written as the JSON text the front end receives, straight from
// the statement's columns: no record is built on the way.
//
// Each gives the same text as the record read it stands for followed by that record's
// writer (list_meeting_rows with records::write_meeting_list, and so on), and fails
// where that read fails, with the same error: SQLite's own, or the mismatch of the first
// column in the row that does not read as its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"

namespace orvane::db {

// One page of the meeting list (see list_meeting_rows) as a JSON array.
Result<std::string> meeting_list_json(Pool& pool, std::int64_t limit, std::int64_t offset,
                                      std::optional<std::string_view> folder_id = std::nullopt);

// The search's hits (see search_meeting_rows) as a JSON array; "[]" without running a
// statement when the query leaves no text.
Result<std::string> search_meetings_json(Pool& pool, std::string_view query, std::int64_t limit);

// The meeting (see get_meeting_row) as a JSON object, or "null" when none has the
// identifier.
Result<std::string> meeting_lookup_json(Pool& pool, std::string_view meeting_id);

// The meeting's visible transcript (see read_transcript_chunks) as a JSON array.
Result<std::string> transcript_chunks_json(Pool& pool, std::string_view meeting_id);

}  // namespace orvane::db
