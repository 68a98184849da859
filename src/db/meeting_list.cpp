/*
 * Reads one page of meetings through a cached statement on a leased connection, turning each row
 * into a list item.
 */
#include "db/meeting_list.h"

#include <utility>

#include "db/queries.h"

namespace orvane::db {
namespace {


}  // namespace

Result<std::vector<records::MeetingListItem>> list_meeting_rows(
    Pool& pool, std::int64_t limit, std::int64_t offset, std::optional<std::string_view> folder_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kListMeetingsSql);
  if (!st) return std::unexpected(std::move(st.error()));
  // The order follows ?1, ?2, ?3; no folder binds NULL, which switches the filter off. Limit 20
  // with offset 40 gives meetings 41 to 60.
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
