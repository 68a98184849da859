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
    auto item = read_meeting_list_item(*st);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
}

}  // namespace orvane::db
