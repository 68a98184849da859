/*
 * Reads the folder list and changes folders and their meetings. Each change runs in one write
 * transaction that alters the rows and then queues the matching sync operation, so that an error
 * at either step keeps neither. The caller's now serves as the time of the row change and of the
 * queued operation alike.
 */
#include "db/folders.h"

#include <utility>

#include "db/queries.h"
#include "db/sync_queue.h"
#include "json/value.h"
#include "json/write.h"

namespace orvane::db {
namespace {

constexpr std::string_view kInsertFolderSql =
    "INSERT INTO folders (id, name, position, device_id, client_updated_at, created_at) VALUES (?, ?, 0, ?, ?, ?)";
constexpr std::string_view kLiveFolderPositionSql = "SELECT position FROM folders WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kRenameFolderSql =
    "UPDATE folders SET name = ?, device_id = ?, client_updated_at = ? WHERE id = ?";
constexpr std::string_view kLiveFolderSql = "SELECT id FROM folders WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kMarkFolderDeletedSql =
    "UPDATE folders SET deleted_at = ?, client_updated_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kMeetingsInFolderSql = "SELECT id FROM meetings WHERE folder_id = ?";
constexpr std::string_view kEmptyFolderSql =
    "UPDATE meetings SET folder_id = NULL, client_updated_at = ? WHERE folder_id = ?";
constexpr std::string_view kSetMeetingFolderSql =
    "UPDATE meetings SET folder_id = ?, client_updated_at = ? WHERE id = ?";

Error folder_not_found() { return Error{SQLITE_NOTFOUND, std::string(kFolderNotFound)}; }

// Drops the count of changed rows, so an UPDATE that matched nothing is still a success; rename
// and delete therefore look for a live folder first.
Result<> ok_or(Result<int> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

std::string folder_sync_payload(std::string_view id, std::string_view name, std::int64_t position,
                                std::int64_t client_updated_at) {
  json::Value obj = json::Value::object();
  obj["client_updated_at"] = client_updated_at;
  obj["id"] = std::string(id);
  obj["name"] = std::string(name);
  obj["position"] = position;
  return json::write_value(obj);
}

Result<std::vector<records::FolderListItem>> list_folder_rows(Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kListFoldersSql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<records::FolderListItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    // Columns are read by position, so this order has to match kListFoldersSql. The reads share
    // one error, tested once before the item is kept; a bad column fails the whole list rather
    // than giving a partial one.
    StrictRow r(*st);
    records::FolderListItem item{.id = r.text(0),
                                 .name = r.text(1),
                                 .position = r.int64(2),
                                 .client_updated_at = r.int64(3),
                                 .meeting_count = r.int64(4)};
    if (r.error()) return std::unexpected(*r.error());
    items.push_back(std::move(item));
  }
}

Result<> insert_folder(Pool& pool, std::string_view id, std::string_view name, std::string_view device_id,
                       std::int64_t now) {
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    if (auto r = ok_or(execute(conn, kInsertFolderSql, id, name, device_id, now, now)); !r) return r;
    // The 0 is the position that kInsertFolderSql writes as a literal; the two have to change
    // together.
    return enqueue_sync_op(conn, "insert", "folders", id, folder_sync_payload(id, name, 0, now), device_id,
                           now);
  });
}

Result<> rename_folder_row(Pool& pool, std::string_view id, std::string_view name, std::string_view device_id,
                           std::int64_t now) {
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // The position is read because the payload carries it although only the name changes: a folder
    // at position 3 is queued with 3. A missing or deleted folder ends here with kFolderNotFound.
    auto position = query_optional(conn, kLiveFolderPositionSql, [](Statement& st) { return st.int64(0); }, id);
    if (!position) return std::unexpected(std::move(position.error()));
    if (!*position) return std::unexpected(folder_not_found());
    if (auto r = ok_or(execute(conn, kRenameFolderSql, name, device_id, now, id)); !r) return r;
    return enqueue_sync_op(conn, "update", "folders", id, folder_sync_payload(id, name, **position, now),
                           device_id, now);
  });
}

Result<> soft_delete_folder(Pool& pool, std::string_view id, std::string_view device_id, std::int64_t now) {
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // A second delete of the same folder finds no live row and answers kFolderNotFound, so it
    // queues nothing.
    auto live = query_optional(conn, kLiveFolderSql, [](Statement&) { return true; }, id);
    if (!live) return std::unexpected(std::move(live.error()));
    if (!*live) return std::unexpected(folder_not_found());
    if (auto r = ok_or(execute(conn, kMarkFolderDeletedSql, now, now, id)); !r) return r;
    // Has to run before kEmptyFolderSql, which sets folder_id to NULL: afterwards no meeting would
    // match, and the meetings moved out would not be queued.
    auto moved = query_all(conn, kMeetingsInFolderSql, [](Statement& st) { return st.text(0); }, id);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (auto r = ok_or(execute(conn, kEmptyFolderSql, now, id)); !r) return r;
    for (const std::string& meeting_id : *moved) {
      if (auto r = queue_meeting_update(conn, meeting_id, device_id, now); !r) return r;
    }
    // Queued last: a folder with two meetings first has both meetings queued, by now without a
    // folder, and then its own delete.
    return enqueue_sync_op(conn, "delete", "folders", id, kDeletedPayload, device_id, now);
  });
}

Result<> set_meeting_folder(Pool& pool, std::string_view meeting_id, std::optional<std::string_view> folder_id,
                            std::string_view device_id, std::int64_t now) {
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    // Without a folder_id the column becomes NULL, which takes the meeting out of its folder.
    if (auto r = ok_or(execute(conn, kSetMeetingFolderSql, folder_id, now, meeting_id)); !r) return r;
    return queue_meeting_update(conn, meeting_id, device_id, now);
  });
}

}  // namespace orvane::db
