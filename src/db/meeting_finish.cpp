/*
 * Marks a meeting finished and queues that change in a single write transaction, so the row and
 * its queued update are stored together.
 */
#include "db/meeting_finish.h"

#include <string_view>

#include "db/sync_queue.h"

namespace orvane::db {
namespace {

constexpr std::string_view kFinishMeetingSql =
    "UPDATE meetings\n"
    "         SET ended_at = ?, duration_ms = ?, status = 'done',\n"
    "             client_updated_at = ?\n"
    "         WHERE id = ?";

}  // namespace

db::Result<> finish_meeting_row(db::Pool& pool, const std::string& meeting_id, std::int64_t ended_at,
                                std::uint64_t duration_ms, const std::string& device_id,
                                std::int64_t client_updated_at) {
  return db::write_transaction(pool, [&](db::Connection& conn) -> db::Result<> {
    // The cast is needed because SQLite integers are signed 64-bit. An UPDATE matching no row
    // still succeeds, so this check alone does not reveal a missing meeting.
    if (auto r = db::execute(conn, kFinishMeetingSql, ended_at, static_cast<std::int64_t>(duration_ms),
                             client_updated_at, meeting_id);
        !r)
      return std::unexpected(r.error());
    // Must follow the UPDATE on the same connection, since the payload is built from the row.
    auto payload = meeting_sync_payload(conn, meeting_id, device_id, client_updated_at);
    if (!payload) return std::unexpected(payload.error());
    return enqueue_sync_op(conn, "update", "meetings", meeting_id, *payload, device_id,
                           client_updated_at);
  });
}

}  // namespace orvane::db
