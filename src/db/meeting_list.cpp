#include "db/meeting_list.h"

#include <utility>

#include "db/queries.h"

namespace orvane::db {
namespace {

// ?1 is the folder filter (NULL for every folder), ?2 the page size, ?3 the offset.
constexpr std::string_view kListSql =
    "SELECT m.id, m.title, m.started_at, m.ended_at, m.duration_ms, m.status, "
    "CASE WHEN s.id IS NULL THEN 0 ELSE 1 END AS has_summary, m.notes, m.folder_id "
    "FROM meetings m LEFT JOIN summaries s ON s.meeting_id = m.id "
    "WHERE (?1 IS NULL OR m.folder_id = ?1) "
    "ORDER BY m.started_at DESC LIMIT ?2 OFFSET ?3";

}  // namespace

Result<std::vector<records::MeetingListItem>> list_meeting_rows(
    Pool& pool, std::int64_t limit, std::int64_t offset, std::optional<std::string_view> folder_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kListSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(folder_id, limit, offset);
  std::vector<records::MeetingListItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    StrictRow r(*st);
    records::MeetingListItem item{
        .id = r.text(0),
        .title = r.opt_text(1),
        .started_at = r.int64(2),
        .ended_at = r.opt_int64(3),
        .duration_ms = r.opt_int64(4),
        .status = r.text(5),
        .has_summary = r.int64(6) != 0,
        .notes = r.opt_text(7),
        .folder_id = r.opt_text(8),
    };
    if (r.error()) return std::unexpected(*r.error());
    items.push_back(std::move(item));
  }
}

}  // namespace orvane::db
