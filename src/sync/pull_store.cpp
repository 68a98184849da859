/*
 * Writes what the pull and the later child downloads bring from the backend into the local
 * database. Each store function runs its statements through guarded_write, which opens one
 * transaction, checks that the account is still the same and commits only if the work succeeded.
 * Folders and templates are upserted when the incoming record is newer, while meetings and their
 * children never overwrite rows that are already there. The meeting page also moves the saved
 * cursor in its own transaction, between begin_or_resume_pull, which opens the progress record,
 * and finish_pull, which closes it.
 */
#include "sync/pull_store.h"

#include <algorithm>
#include <span>
#include <string>

#include "db/pull_progress.h"
#include "util/log.h"

namespace orvane::sync {
namespace {

// The later client_updated_at wins, and a tie keeps the local row: against a local 500, an
// incoming 500 changes nothing and 501 overwrites. A local row without a time counts as 0. An
// overwrite also clears deleted_at, so a newer backend record brings back a folder deleted here,
// while device_id and created_at stay as they were.
constexpr std::string_view kUpsertFolderSql =
    "INSERT INTO folders (id, name, position, device_id, client_updated_at, created_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, position = excluded.position, "
    "client_updated_at = excluded.client_updated_at, deleted_at = NULL "
    "WHERE excluded.client_updated_at > COALESCE(folders.client_updated_at, 0)";

// Same rule as for folders, but without the COALESCE: where the local client_updated_at is NULL
// the comparison is not true in SQL, and the local row stays.
constexpr std::string_view kUpsertTemplateSql =
    "INSERT INTO note_templates (id, title, context, sections_json, visibility, device_id, client_updated_at, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, context = excluded.context, "
    "sections_json = excluded.sections_json, visibility = excluded.visibility, "
    "client_updated_at = excluded.client_updated_at, deleted_at = NULL "
    "WHERE excluded.client_updated_at > note_templates.client_updated_at";

// OR IGNORE keeps a meeting that already exists, with its local title and notes, and makes storing
// the same page twice harmless. It does not cover foreign key violations or errors raised by
// triggers; those fail the statement. The status is a literal, so a row has nine placeholders for
// ten columns.
constexpr std::string_view kInsertMeetingSql =
    "INSERT OR IGNORE INTO meetings (id, title, started_at, ended_at, duration_ms, status, device_id, "
    "client_updated_at, folder_id, notes) VALUES (?, ?, ?, ?, ?, 'done', ?, ?, ?, ?)";

// The literal 1 marks each downloaded chunk as final.
constexpr std::string_view kInsertChunkSql =
    "INSERT OR IGNORE INTO transcript_chunks (meeting_id, text, start_ms, end_ms, speaker, is_final, device_id, "
    "client_updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)";
constexpr std::string_view kInsertSummarySql =
    "INSERT OR IGNORE INTO summaries (meeting_id, summary_text, model_used, device_id, client_updated_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertActionItemSql =
    "INSERT OR IGNORE INTO action_items (meeting_id, text, owner, done, device_id, client_updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// These counts decide whether a meeting already has children of a kind; the store functions below
// write only when the count is 0.
constexpr std::string_view kCountChunksSql = "SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = ?";
constexpr std::string_view kCountSummariesSql = "SELECT COUNT(*) FROM summaries WHERE meeting_id = ?";
// A summary made on this device counts as the meeting's action items: they are the ones
// it gave, also when it gave none, and the backend may still hold older ones.
constexpr std::string_view kCountActionItemsSql =
    "SELECT (SELECT COUNT(*) FROM action_items WHERE meeting_id = ?1)"
    " + (SELECT COUNT(*) FROM summaries WHERE meeting_id = ?1 AND items_replaced = 1)";

// The text is what callers get to see, since the pull passes on only the message of a database
// error.
db::Error account_changed() { return db::Error{SQLITE_ABORT, std::string(kAccountChanged)}; }

// Runs `fn` in one write transaction that first checks the account, and commits.
template <class Fn>
auto guarded_write(db::Pool& pool, const AccountGuard& guard, Fn&& fn) -> decltype(fn(std::declval<db::Connection&>())) {
  // The lease is declared before the transaction, so on each return the transaction is destroyed
  // first, while the connection is still held.
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto tx = db::Transaction::begin(**lease);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Checked under the write lock: the wipe raises the generation while it holds that
  // lock, so either this write commits before the wipe or it sees the change.
  if (guard.changed()) return std::unexpected(account_changed());
  // `fn` works on the leased connection and must leave the commit to this function. When it
  // returns an error, the commit below is skipped and its writes are not kept, so a callback that
  // wants to keep partial work has to return success.
  auto result = fn(**lease);
  if (!result) return result;
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return result;
}

// A failed statement that made SQLite roll the transaction back ends the write: the
// statements after it would each commit on their own.
bool rolled_back(db::Connection& conn) { return !conn.in_transaction(); }

// Upserts the rows in order and stops at the first that fails. With five rows and a fault in the
// third, the first two are committed, the last two are not tried, and the caller still gets the
// error. `bind` fills the statement from one row and returns it, ready to run.
template <class T, class Bind>
std::expected<void, std::string> store_upserts(db::Pool& pool, const AccountGuard& guard, const std::vector<T>& rows,
                                               std::string_view sql, std::string_view what, Bind&& bind) {
  // Lives outside the transaction callback because the callback returns success after a partial
  // write; this text then carries the failure past the commit.
  std::string failure;
  auto stored = guarded_write(pool, guard, [&](db::Connection& conn) -> db::Result<> {
    for (const T& row : rows) {
      auto st = conn.cached(sql);
      db::Result<> done = st ? bind(*st, row).run() : db::Result<>(std::unexpected(st.error()));
      if (!done) {
        failure = "upsert local " + std::string(what) + " " + row.id + ": " + done.error().message;
        // Keep the rows before this one, unless SQLite has already undone them.
        if (rolled_back(conn)) return std::unexpected(done.error());
        break;
      }
    }
    return {};
  });
  // The row's own message comes first, as it names the record. The database error is used when no
  // row failed, such as for a changed account or a failed commit.
  if (!stored) return std::unexpected(failure.empty() ? stored.error().message : failure);
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

}  // namespace

std::expected<void, std::string> store_folders(db::Pool& pool, const AccountGuard& guard,
                                               const std::vector<records::FolderPayload>& folders,
                                               std::string_view device_id) {
  return store_upserts(pool, guard, folders, kUpsertFolderSql, "folder",
                       [&](db::Statement& st, const records::FolderPayload& f) -> db::Statement& {
                         // client_updated_at is bound twice: the last value fills created_at, as
                         // the payload's time stands in for a creation time on a new row.
                         return st.bind_all(f.id, f.name, f.position, device_id, f.client_updated_at,
                                            f.client_updated_at);
                       });
}

std::expected<void, std::string> store_templates(db::Pool& pool, const AccountGuard& guard,
                                                 const std::vector<records::TemplatePayload>& templates,
                                                 std::string_view device_id) {
  return store_upserts(pool, guard, templates, kUpsertTemplateSql, "template",
                       [&](db::Statement& st, const records::TemplatePayload& t) -> db::Statement& {
                         // As with folders, the second client_updated_at becomes created_at of a
                         // new row.
                         return st.bind_all(t.id, t.title, t.context, t.sections_json, t.visibility, device_id,
                                            t.client_updated_at, t.client_updated_at);
                       });
}

namespace {

// Rows of a page per INSERT. Every statement that reaches the search index through the
// meetings trigger makes FTS5 write its pending terms out as a new segment when the
// statement ends, so one statement per row cost a segment, and the merging of segments,
// per meeting.
constexpr std::size_t kMeetingsPerInsert = 50;

// kInsertMeetingSql with `rows` rows of values.
std::string multi_row_meeting_insert(std::size_t rows) {
  // The base statement already holds one row, so the loop starts at 1: three rows append two
  // groups. The appended group has to keep the same placeholders and the same 'done' as
  // kInsertMeetingSql.
  std::string sql(kInsertMeetingSql);
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, 'done', ?, ?, ?, ?)";
  return sql;
}

// Inserts a non-empty group with one statement, so it succeeds or fails as a whole. The SQL text
// depends on the group's size: a page of 120 meetings runs as 50, 50 and 20, which needs two
// different cached statements.
db::Result<> insert_meetings(db::Connection& conn, std::span<const records::MeetingPayload> group) {
  auto st = conn.cached(multi_row_meeting_insert(group.size()));
  if (!st) return std::unexpected(st.error());
  // Parameters count from 1 and run on across the rows, nine for each: the second meeting's id is
  // parameter 10, and a full group uses 450. The order must follow the column list, with status
  // left out because it is a literal.
  int i = 0;
  for (const records::MeetingPayload& m : group) {
    st->bind(++i, m.id);
    st->bind(++i, m.title);
    st->bind(++i, m.started_at);
    st->bind(++i, m.ended_at);
    st->bind(++i, m.duration_ms);
    st->bind(++i, m.device_id);
    st->bind(++i, m.client_updated_at);
    st->bind(++i, m.folder_id);
    st->bind(++i, m.notes);
  }
  return st->run();
}

}  // namespace

// Stores one page and the cursor of the next in a single transaction, and answers how many
// meetings the database accepted. Groups are tried whole first and taken apart only when one
// fails, so the fast path holds for a page without faults.
db::Result<std::uint64_t> store_meetings_page(db::Pool& pool, const AccountGuard& guard,
                                              const std::vector<records::MeetingPayload>& meetings,
                                              const std::optional<std::string>& next_cursor) {
  return guarded_write(pool, guard, [&](db::Connection& conn) -> db::Result<std::uint64_t> {
    // Saved together with the rows, so the cursor can never be ahead of a page that was rolled
    // back. Without a next cursor the old one stays, and finish_pull is what marks the pull as
    // done.
    if (next_cursor) {
      if (auto saved = db::save_pull_cursor(conn, *next_cursor); !saved) return std::unexpected(saved.error());
    }
    std::uint64_t stored = 0;
    const std::span<const records::MeetingPayload> all(meetings);
    for (std::size_t at = 0; at < all.size(); at += kMeetingsPerInsert) {
      const auto group = all.subspan(at, std::min(kMeetingsPerInsert, all.size() - at));
      auto together = insert_meetings(conn, group);
      if (together) {
        // Counts the whole group, including meetings that OR IGNORE passed over because they were
        // already here.
        stored += group.size();
        continue;
      }
      // SQLite has undone the failed statement. Row by row, a bad row costs only itself.
      if (rolled_back(conn)) return std::unexpected(std::move(together.error()));
      for (const records::MeetingPayload& m : group) {
        auto done = db::execute(conn, kInsertMeetingSql, m.id, m.title, m.started_at, m.ended_at, m.duration_ms,
                                m.device_id, m.client_updated_at, m.folder_id, m.notes);
        // A bad meeting is logged and left out of the count, but the page still commits and the
        // cursor moves on, so resuming this pull does not come back to it.
        if (!done) {
          util::log_line("[pull] failed to insert meeting_id=" + m.id + ": " + done.error().message);
          if (rolled_back(conn)) return std::unexpected(std::move(done.error()));
          continue;
        }
        ++stored;
      }
    }
    return stored;
  });
}

// Resumes only an unfinished pull of the same user; with no record, a finished one or another
// user's, it begins a new record and returns an empty PullStart. Reading and beginning share one
// write transaction, so no other writer can come between them. A resumed start may still have no
// cursor, when the earlier run stored no page that had a successor; the pull then starts at the
// first page.
db::Result<PullStart> begin_or_resume_pull(db::Pool& pool, const AccountGuard& guard, std::string_view user_id) {
  return guarded_write(pool, guard, [user_id](db::Connection& conn) -> db::Result<PullStart> {
    auto progress = db::read_pull_progress(conn);
    if (!progress) return std::unexpected(std::move(progress.error()));
    // Another account's cursor points into another account's meetings.
    if (*progress && !(*progress)->finished && (*progress)->is_of(user_id)) return PullStart{(*progress)->cursor, true};
    if (auto begun = db::begin_pull_progress(conn, user_id); !begun) return std::unexpected(std::move(begun.error()));
    return PullStart{};
  });
}

// Goes through the guard as well, so a pull that outlived its account cannot mark the progress
// record as finished.
db::Result<> finish_pull(db::Pool& pool, const AccountGuard& guard) {
  return guarded_write(pool, guard, [](db::Connection& conn) { return db::finish_pull_progress(conn); });
}

// Answers true when it wrote and false when the meeting already had chunks, which are left
// untouched. The count and the inserts share one transaction, so two hydrations of one meeting
// cannot both find it empty. An empty list also answers true but leaves the count at 0, so a later
// call may still fill it.
db::Result<bool> store_transcript(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                                  const std::vector<records::TranscriptChunkPayload>& chunks) {
  return guarded_write(pool, guard, [&](db::Connection& conn) -> db::Result<bool> {
    auto existing = db::query_one(conn, kCountChunksSql, [](db::Statement& st) { return st.int64(0); }, meeting_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing > 0) return false;
    for (const records::TranscriptChunkPayload& c : chunks) {
      // Any failure rolls the whole transcript back: half a transcript would block the
      // next hydration, which fetches only while the meeting has none.
      auto done = db::execute(conn, kInsertChunkSql, meeting_id, c.text, c.start_ms, c.end_ms, c.speaker,
                              c.device_id, c.client_updated_at);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return true;
  });
}

// Writes the summary only if the meeting has none, and answers whether it got that far. The count
// comes first so that a summary already here gives false instead of an insert that might add a
// second one.
db::Result<bool> store_summary(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                               const records::SummaryPayload& summary) {
  return guarded_write(pool, guard, [&](db::Connection& conn) -> db::Result<bool> {
    auto existing =
        db::query_one(conn, kCountSummariesSql, [](db::Statement& st) { return st.int64(0); }, meeting_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing > 0) return false;
    auto done = db::execute(conn, kInsertSummarySql, meeting_id, summary.summary_text, summary.model_used,
                            summary.device_id, summary.client_updated_at);
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

db::Result<bool> store_action_items(db::Pool& pool, const AccountGuard& guard, std::string_view meeting_id,
                                    const std::vector<records::ActionItemPayload>& items) {
  return guarded_write(pool, guard, [&](db::Connection& conn) -> db::Result<bool> {
    auto existing =
        db::query_one(conn, kCountActionItemsSql, [](db::Statement& st) { return st.int64(0); }, meeting_id);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // Example: a local summary with items_replaced = 1 that gave no items counts as 0 + 1, so the
    // backend's older items are not brought in.
    if (*existing > 0) return false;
    for (const records::ActionItemPayload& item : items) {
      auto done = db::execute(conn, kInsertActionItemSql, meeting_id, item.text, item.owner,
                              static_cast<std::int64_t>(item.done ? 1 : 0), item.device_id, item.client_updated_at);
      // Unlike a transcript, a list may be stored in part: an item that fails is passed over and
      // the others are committed. Only when SQLite has ended the transaction does the write stop.
      if (!done && rolled_back(conn)) return std::unexpected(std::move(done.error()));
    }
    return true;
  });
}

// `table` only picks one of the fixed statements and never becomes part of the SQL. Any name other
// than the first two counts as action items, where a summary with items_replaced adds one, so that
// result tells whether there is something rather than how many items there are.
std::int64_t count_children(db::Pool& pool, std::string_view table, std::string_view meeting_id) {
  std::string_view sql = table == "transcript_chunks" ? kCountChunksSql
                         : table == "summaries"       ? kCountSummariesSql
                                                      : kCountActionItemsSql;
  auto lease = pool.acquire();
  // A failure to get a connection or to run the query also gives 0, so 0 does not prove that the
  // meeting has no children. The store functions count again inside their own transaction before
  // they write.
  if (!lease) return 0;
  return db::query_one(**lease, sql, [](db::Statement& st) { return st.int64(0); }, meeting_id).value_or(0);
}

}  // namespace orvane::sync
