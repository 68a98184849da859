/*
 * Keeps the state of one pull in a single row, id 1. begin_pull_progress writes that row;
 * save_pull_cursor and finish_pull_progress only update it, so they have an effect only once it
 * exists.
 */
#include "db/pull_progress.h"

namespace orvane::db {
namespace {

constexpr std::string_view kReadSql = "SELECT cursor, finished, user_id FROM pull_progress WHERE id = 1";
// Replacing the row also clears the old cursor and finished flag.
constexpr std::string_view kBeginSql =
    "INSERT OR REPLACE INTO pull_progress (id, cursor, finished, user_id) VALUES (1, NULL, 0, ?)";
constexpr std::string_view kCursorSql = "UPDATE pull_progress SET cursor = ? WHERE id = 1";
constexpr std::string_view kFinishSql = "UPDATE pull_progress SET finished = 1 WHERE id = 1";

// Drops the row count, so an UPDATE that matches no row still counts as success.
Result<> done(Result<int> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

bool PullProgress::is_of(std::string_view account) const { return user_id && !account.empty() && *user_id == account; }

Result<std::optional<PullProgress>> read_pull_progress(Connection& conn) {
  return query_optional(conn, kReadSql, [](Statement& st) {
    return PullProgress{.cursor = st.opt_text(0), .finished = st.int64(1) != 0, .user_id = st.opt_text(2)};
  });
}

Result<> begin_pull_progress(Connection& conn, std::string_view user_id) {
  // An empty account is stored as NULL, and is_of then answers false for every account.
  const auto account = user_id.empty() ? std::optional<std::string_view>() : std::optional(user_id);
  return done(execute(conn, kBeginSql, account));
}

Result<> save_pull_cursor(Connection& conn, std::string_view cursor) { return done(execute(conn, kCursorSql, cursor)); }

Result<> finish_pull_progress(Connection& conn) { return done(execute(conn, kFinishSql)); }

}  // namespace orvane::db
