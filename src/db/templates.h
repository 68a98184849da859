// The stored note templates: the live list, the save and the soft delete, each change one
// transaction together with its sync_queue row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"

namespace orvane::db {

inline constexpr std::string_view kListTemplatesSql =
    "SELECT id, title, context, sections_json, visibility, client_updated_at FROM note_templates "
    "WHERE deleted_at IS NULL ORDER BY created_at DESC";

// One live row as stored; `sections_json` is read by the caller.
struct TemplateRow {
  std::string id;
  std::string title;
  std::optional<std::string> context;
  std::optional<std::string> sections_json;
  std::string visibility;
  std::int64_t client_updated_at = 0;
};

Result<std::vector<TemplateRow>> list_template_rows(Pool& pool);

// The error of a save that the stored row outranks: its change time is the largest one
// there is, so no later time can replace it.
inline constexpr std::string_view kTemplateNotSaved =
    "template not saved: the stored template carries the latest possible change time";

// What a save writes; `title` is already checked and trimmed.
struct TemplateSave {
  std::string id;
  std::string title;
  std::optional<std::string> context;
  std::string sections_json;
  std::string visibility;
  std::string device_id;
  bool is_new = false;  // queued as "insert" rather than "update"
};

// Stores the template and queues it. The change time is `now`, raised to one past the
// stored row's client_updated_at when that is not older, so that the save always wins
// over the row it edits and the row, the payload and the queue row carry one time. A
// deleted row comes back live; created_at is written only for a new row. Returns the
// change time used; a row stamped with the largest time there is refuses the save
// (kTemplateNotSaved) and nothing is written or queued.
Result<std::int64_t> save_template(Pool& pool, const TemplateSave& save, std::int64_t now);

// Marks the template deleted (a missing or already deleted row is left alone) and queues
// its delete all the same.
Result<> soft_delete_template(Pool& pool, std::string_view id, std::string_view device_id, std::int64_t now);

}  // namespace orvane::db
