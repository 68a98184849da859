// The folder queries: the live folders with their meeting counts, and the four changes
// (create, rename, soft delete, moving a meeting), each one transaction together with the
// sync_queue rows that carry it. Every writer takes its time stamp and device identifier
// from the caller, so that one value lands in every column and queued row it writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "records/folders.h"

namespace orvane::db {

// The text of rename_folder and delete_folder when no live folder has the identifier.
inline constexpr std::string_view kFolderNotFound = "folder_not_found";

inline constexpr std::string_view kListFoldersSql =
    "SELECT f.id, f.name, f.position, COALESCE(f.client_updated_at, 0), "
    "(SELECT COUNT(*) FROM meetings m WHERE m.folder_id = f.id) "
    "FROM folders f WHERE f.deleted_at IS NULL ORDER BY f.position ASC, f.created_at ASC";

// The queued payload of a folder insert or update: the compact object with
// "client_updated_at", "id", "name" and "position", in that (byte) order.
std::string folder_sync_payload(std::string_view id, std::string_view name, std::int64_t position,
                                std::int64_t client_updated_at);

// The live folders, by position then creation time; a folder without client_updated_at
// shows 0.
Result<std::vector<records::FolderListItem>> list_folder_rows(Pool& pool);

// Stores a new folder (position 0, created and changed at `now`) and queues its insert.
Result<> insert_folder(Pool& pool, std::string_view id, std::string_view name, std::string_view device_id,
                       std::int64_t now);

// Gives the live folder `id` a new name and queues the update with its stored position.
// No live folder: kFolderNotFound, nothing written.
Result<> rename_folder_row(Pool& pool, std::string_view id, std::string_view name, std::string_view device_id,
                           std::int64_t now);

// Marks the live folder deleted, takes every meeting out of it, queues one update per
// moved meeting and then the folder's delete, all stamped `now`. No live folder:
// kFolderNotFound, nothing written.
Result<> soft_delete_folder(Pool& pool, std::string_view id, std::string_view device_id, std::int64_t now);

// Puts the meeting into `folder_id` (none: into no folder), unchecked, and queues the
// changed meeting. A missing meeting fails with kNoRows and nothing is written.
Result<> set_meeting_folder(Pool& pool, std::string_view meeting_id, std::optional<std::string_view> folder_id,
                            std::string_view device_id, std::int64_t now);

}  // namespace orvane::db
