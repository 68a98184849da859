/*
 * Both reads lease a pooled connection, bind the meeting's identifier to a cached statement and
 * step it. Failures to lease, prepare or step are returned to the caller unchanged.
 */
#include "db/meeting_details.h"

#include <utility>

#include "db/queries.h"

namespace orvane::db {

Result<std::optional<std::string>> read_meeting_summary_text(Pool& pool, std::string_view meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kMeetingSummaryTextSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(meeting_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is a successful result holding none, so callers must tell it apart from an error.
  if (!*row) return std::optional<std::string>();
  StrictRow r(*st);
  std::string text = r.text(0);
  // StrictRow keeps a column mismatch until asked, so the text counts only after this check.
  if (r.error()) return std::unexpected(*r.error());
  return std::optional(std::move(text));
}

Result<std::vector<records::ActionItemListItem>> read_action_items(Pool& pool, std::string_view meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto st = (*lease)->cached(kActionItemsSql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(meeting_id);
  std::vector<records::ActionItemListItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return items;
    StrictRow r(*st);
    records::ActionItemListItem item{
        .text = r.text(0), .owner = r.opt_text(1), .due_date = r.opt_text(2), .done = r.int64(3) != 0};
    // Checked once after all four columns; one misread column fails the whole read, and items
    // already gathered are dropped.
    if (r.error()) return std::unexpected(*r.error());
    items.push_back(std::move(item));
  }
}

}  // namespace orvane::db
