/*
 * Reads and changes rows of note_templates. Listing needs only a pooled connection, while a save
 * or a delete runs inside write_transaction, where the table is changed first and the queue row is
 * added on the same connection. An error at either step leaves the lambda at once, so a failed
 * table write is never queued. The time given to the table row is also the one given to
 * enqueue_sync_op.
 */
#include "db/templates.h"

#include <algorithm>
#include <utility>

#include "db/queries.h"
#include "db/sync_queue.h"
#include "records/templates.h"

namespace orvane::db {
namespace {

// Deleted rows are not filtered out: their change time must be passed too before the upsert can
// bring them back.
constexpr std::string_view kStoredChangeTimeSql = "SELECT client_updated_at FROM note_templates WHERE id = ?";
// The closing WHERE is strict, so on a conflict with an equal or later stored time the statement
// succeeds but changes no row; save_template tells that case by the count of 0.
constexpr std::string_view kUpsertTemplateSql =
    "INSERT INTO note_templates (id, title, context, sections_json, visibility, device_id, client_updated_at, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
    "context = excluded.context, sections_json = excluded.sections_json, visibility = excluded.visibility, "
    "device_id = excluded.device_id, client_updated_at = excluded.client_updated_at, deleted_at = NULL "
    "WHERE excluded.client_updated_at > note_templates.client_updated_at";
// The deleted_at test keeps the first deletion time when a delete is repeated.
constexpr std::string_view kDeleteTemplateSql =
    "UPDATE note_templates SET deleted_at = ?, client_updated_at = ? WHERE id = ? AND deleted_at IS NULL";

// Drops the row count, so a statement that matched nothing still counts as success.
Result<> ok_or(Result<int> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

Result<std::vector<TemplateRow>> list_template_rows(Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kListTemplatesSql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<TemplateRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    // The positions follow the column order of kListTemplatesSql; change both together.
    StrictRow r(*st);
    TemplateRow t{.id = r.text(0),
                  .title = r.text(1),
                  .context = r.opt_text(2),
                  .sections_json = r.opt_text(3),
                  .visibility = r.text(4),
                  .client_updated_at = r.int64(5)};
    // Checked once after all six reads. One unreadable row fails the whole list instead of being
    // left out.
    if (r.error()) return std::unexpected(*r.error());
    rows.push_back(std::move(t));
  }
}

Result<std::int64_t> save_template(Pool& pool, const TemplateSave& save, std::int64_t now) {
  // Declared outside the lambda, which may raise it, so that the time really used can be returned.
  std::int64_t changed_at = now;
  auto written = write_transaction(pool, [&](Connection& conn) -> Result<> {
    // A row stamped at or after `now` (a save within the same millisecond, a device whose
    // clock runs ahead) would make the upsert keep the old text while the queue carries the
    // new one; stamping past it keeps the device and the backend in agreement.
    auto stored = query_optional(conn, kStoredChangeTimeSql, [](Statement& st) { return st.opt_int64(0); }, save.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The three levels are the query's result, the row and its nullable column. With `now` 1000, a
    // stored 400 gives 1000, a stored 1000 gives 1001 and a stored 5000 gives 5001. The largest
    // value is skipped because adding 1 would overflow; the upsert then changes nothing.
    if (*stored && **stored && ***stored < INT64_MAX) changed_at = std::max(now, ***stored + 1);
    // The last changed_at is for created_at, which the conflict branch leaves alone.
    auto upserted = execute(conn, kUpsertTemplateSql, save.id, save.title, save.context, save.sections_json,
                            save.visibility, save.device_id, changed_at, changed_at);
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    // The stored row kept its text (it carries the latest time there is): queueing the
    // edit would send the backend a change this device does not hold.
    if (*upserted == 0) return std::unexpected(Error{SQLITE_CONSTRAINT, std::string(kTemplateNotSaved)});
    const std::string payload = records::write_template_queue_payload({.id = save.id,
                                                                       .title = save.title,
                                                                       .context = save.context,
                                                                       .sections_json = save.sections_json,
                                                                       .visibility = save.visibility,
                                                                       .client_updated_at = changed_at});
    // `is_new` picks only the queued op; the upsert above decides by itself whether the row
    // exists.
    return enqueue_sync_op(conn, save.is_new ? "insert" : "update", "note_templates", save.id, payload,
                           save.device_id, changed_at);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return changed_at;
}

Result<> soft_delete_template(Pool& pool, std::string_view id, std::string_view device_id, std::int64_t now) {
  return write_transaction(pool, [&](Connection& conn) -> Result<> {
    if (auto r = ok_or(execute(conn, kDeleteTemplateSql, now, now, id)); !r) return r;
    return enqueue_sync_op(conn, "delete", "note_templates", id, kDeletedPayload, device_id, now);
  });
}

}  // namespace orvane::db
