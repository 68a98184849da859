#include "db/local_work.h"

namespace orvane::db {
namespace {

// A row refused for good keeps its last_error and has lost its record key; every other
// row may still sync. The two counts split the queue between them.
constexpr std::string_view kChangesSql =
    "SELECT COUNT(*) FROM sync_queue WHERE record_key IS NOT NULL OR last_error IS NULL";
constexpr std::string_view kRefusedSql =
    "SELECT COUNT(*), (SELECT last_error FROM sync_queue WHERE record_key IS NULL AND last_error IS NOT NULL "
    "ORDER BY id LIMIT 1) FROM sync_queue WHERE record_key IS NULL AND last_error IS NOT NULL";
constexpr std::string_view kRecordingsSql =
    "SELECT COUNT(DISTINCT meeting_id) FROM transcription_jobs WHERE status = 'processing'";

Result<std::int64_t> count(Connection& conn, std::string_view sql) {
  return query_one(conn, sql, [](Statement& st) { return st.int64(0); });
}

}  // namespace

Result<std::int64_t> count_changes_to_sync(Connection& conn) { return count(conn, kChangesSql); }

Result<RefusedChanges> read_refused_changes(Connection& conn) {
  return query_one(conn, kRefusedSql, [](Statement& st) { return RefusedChanges{st.int64(0), st.opt_text(1)}; });
}

Result<std::int64_t> count_recordings_to_transcribe(Connection& conn) { return count(conn, kRecordingsSql); }

Result<LocalWork> read_local_work(Connection& conn) {
  auto changes = count_changes_to_sync(conn);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto recordings = count_recordings_to_transcribe(conn);
  if (!recordings) return std::unexpected(std::move(recordings.error()));
  return LocalWork{*changes, *recordings};
}

}  // namespace orvane::db
