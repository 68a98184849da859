// The end of a recording in the database, shared by the stop and by the start-up recovery
// of a recording whose process is gone: the meeting becomes 'done' with its end time and
// duration, and its queued update carries the finished row.
#pragma once

#include <cstdint>
#include <string>

#include "db/pool.h"
#include "db/sqlite.h"

namespace orvane::db {

// In one transaction: the row's ended_at, duration_ms, status 'done' and
// client_updated_at, then its "update" change built from the row as it now is.
db::Result<> finish_meeting_row(db::Pool& pool, const std::string& meeting_id, std::int64_t ended_at,
                                std::uint64_t duration_ms, const std::string& device_id,
                                std::int64_t client_updated_at);

}  // namespace orvane::db
