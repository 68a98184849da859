/*
 * Writes the results of a summary run through db::write_transaction, changing the local rows first
 * and then queueing the matching sync operations on the same connection. Inside a transaction
 * body, returning an error is the way to roll back. It serves real failures and also the cases
 * where there is nothing to do, which return an empty db::Error. save_summary_row passes the error
 * text to its caller, while the language and title setters return nothing.
 */
#include "summary/storage.h"

#include <optional>
#include <utility>

#include "db/sync_queue.h"
#include "summary/prompt.h"
#include "util/log.h"
#include "util/uuid.h"

namespace orvane::summary {
namespace {

constexpr std::string_view kDeleteSummarySql = "DELETE FROM summaries WHERE meeting_id = ?";
constexpr std::string_view kDeleteActionItemsSql = "DELETE FROM action_items WHERE meeting_id = ?";
// The closing 1 is items_replaced; it holds because save_summary_row deletes the old items in the
// same transaction.
constexpr std::string_view kInsertSummarySql =
    "INSERT INTO summaries\n"
    "            (meeting_id, summary_text, model_used, prompt_tokens, device_id, client_updated_at, items_replaced)\n"
    "         VALUES (?, ?, ?, ?, ?, ?, 1)";
// IS NOT treats NULL as a value: for a meeting without a language, `language <> ?` would yield
// NULL and skip the row. The language is therefore bound twice, once to set and once to compare.
constexpr std::string_view kSetLanguageSql =
    "UPDATE meetings SET language = ?, client_updated_at = ? WHERE id = ? AND language IS NOT ?";
constexpr std::string_view kInsertActionItemSql =
    "INSERT INTO action_items\n"
    "                (meeting_id, text, owner, due_date, device_id, client_updated_at)\n"
    "             VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kTitleSql = "SELECT title FROM meetings WHERE id = ?";
constexpr std::string_view kSetTitleSql = "UPDATE meetings SET title = ?, client_updated_at = ? WHERE id = ?";

// Drops the row count of db::execute, for statements where matching no row is no failure.
// set_meeting_language needs the count and calls db::execute itself.
template <class... Args>
db::Result<> run(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto r = db::execute(conn, sql, args...);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Call it after the UPDATE and on the same connection, so that a payload built from the row
// carries the new values.
db::Result<> queue_meeting(db::Connection& conn, std::string_view meeting_id, std::string_view device_id,
                           std::int64_t now) {
  auto payload = db::meeting_sync_payload(conn, meeting_id, device_id, now);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return db::enqueue_sync_op(conn, "update", "meetings", meeting_id, *payload, device_id, now);
}

}  // namespace

std::expected<void, std::string> save_summary_row(db::Pool& pool, const runtime::Clock& clock,
                                                  const auth::SessionFile& session, std::uint64_t account,
                                                  std::string_view meeting_id, std::string_view summary_text,
                                                  std::string_view model_used, std::uint32_t prompt_tokens,
                                                  const std::vector<records::ApiActionItem>& items,
                                                  std::string_view device_id) {
  const std::int64_t now = clock.now_unix_ms();
  // Goes into the payload alone: the INSERT has no column for it, and the queue entry is keyed by
  // the meeting's identifier.
  const std::string payload_id = util::uuid_v4();
  auto done = db::write_transaction(pool, [&](db::Connection& conn) -> db::Result<> {
    // Has to come first in the body: here the write lock is held, and nothing has been deleted yet
    // for an account that is no longer current. The caller sees the message, not the SQLITE_ABORT
    // code.
    if (auth::account_moved_on(session, account)) {
      return std::unexpected(db::Error{SQLITE_ABORT, std::string(kAccountChangedBeforeStore)});
    }
    // For a first summary both deletes match nothing, which is no error.
    if (auto r = run(conn, kDeleteSummarySql, meeting_id); !r) return r;
    if (auto r = run(conn, kDeleteActionItemsSql, meeting_id); !r) return r;
    if (auto r = run(conn, kInsertSummarySql, meeting_id, summary_text, model_used,
                     static_cast<std::int64_t>(prompt_tokens), device_id, now);
        !r)
      return r;
    const std::string payload =
        db::summary_payload(payload_id, meeting_id, summary_text, model_used, device_id, now);
    if (auto r = db::enqueue_sync_op(conn, "update", "summaries", meeting_id, payload, device_id, now); !r)
      return r;
    // An empty list leaves the meeting without action items, since the old ones are already
    // deleted. The summary's operation is queued ahead of those of its items.
    for (const auto& item : items) {
      // Each item gets a fresh identifier shared by its payload and its queue entry, which ties
      // the two together; the local INSERT does not store it.
      const std::string item_id = util::uuid_v4();
      if (auto r = run(conn, kInsertActionItemSql, meeting_id, item.text, item.owner, item.due_date, device_id, now);
          !r)
        return r;
      const std::string item_payload =
          db::action_item_payload(item_id, meeting_id, item.text, item.owner, device_id, now);
      // A failure at any item undoes the whole transaction, so the earlier summary and its items
      // come back too.
      if (auto r = db::enqueue_sync_op(conn, "insert", "action_items", item_id, item_payload, device_id, now); !r)
        return r;
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

void set_meeting_language(db::Pool& pool, const runtime::Clock& clock, std::string_view meeting_id,
                          std::string_view language, std::string_view device_id) {
  const std::int64_t now = clock.now_unix_ms();
  // Tells the deliberate rollback from a real failure, as both leave `done` without a value;
  // without it, setting the same language again would log a warning.
  bool unchanged = false;
  auto done = db::write_transaction(pool, [&](db::Connection& conn) -> db::Result<> {
    auto changed = db::execute(conn, kSetLanguageSql, language, now, meeting_id, language);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Zero rows means that the language is already set or that no meeting has this identifier;
    // both end quietly.
    if (*changed == 0) {
      unchanged = true;  // rolled back below: nothing changes, nothing is queued
      return std::unexpected(db::Error{});
    }
    return queue_meeting(conn, meeting_id, device_id, now);
  });
  if (!done && !unchanged) {
    util::log_line("[summary] Warning: failed to persist language=" + std::string(language) +
                   " for meeting_id=" + std::string(meeting_id) + ": " + done.error().message);
  }
}

void store_summary_title(db::Pool& pool, const runtime::Clock& clock, std::string_view meeting_id,
                         std::string_view title, std::string_view device_id) {
  const std::int64_t now = clock.now_unix_ms();
  (void)db::write_transaction(pool, [&](db::Connection& conn) -> db::Result<> {
    // Read under the write lock that BEGIN IMMEDIATE took: a title the user saves
    // meanwhile either committed before (and is seen here) or waits for this commit.
    auto stored = db::query_optional(conn, kTitleSql, [](db::Statement& st) { return st.opt_text(0); },
                                     meeting_id);
    // Three layers are peeled off in turn: `stored` is the outcome of the query, `*stored` the row
    // if there is one, and `**stored` the title, which may be NULL.
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(db::Error{});  // no such meeting: nothing to title
    // A stored "Budget" ends here and stays; NULL, blanks or "Untitled meeting" go on to the
    // update.
    if (meaningful_title(**stored)) return std::unexpected(db::Error{});
    if (auto r = run(conn, kSetTitleSql, title, now, meeting_id); !r) return r;
    return queue_meeting(conn, meeting_id, device_id, now);
  });
}

}  // namespace orvane::summary
