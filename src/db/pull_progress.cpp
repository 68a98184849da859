#include "db/pull_progress.h"

namespace orvane::db {
namespace {

constexpr std::string_view kReadSql = "SELECT cursor, finished FROM pull_progress WHERE id = 1";
constexpr std::string_view kBeginSql = "INSERT OR REPLACE INTO pull_progress (id, cursor, finished) VALUES (1, NULL, 0)";
constexpr std::string_view kCursorSql = "UPDATE pull_progress SET cursor = ? WHERE id = 1";
constexpr std::string_view kFinishSql = "UPDATE pull_progress SET finished = 1 WHERE id = 1";

Result<> done(Result<int> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

Result<std::optional<PullProgress>> read_pull_progress(Connection& conn) {
  return query_optional(conn, kReadSql,
                        [](Statement& st) { return PullProgress{.cursor = st.opt_text(0), .finished = st.int64(1) != 0}; });
}

Result<> begin_pull_progress(Connection& conn) { return done(execute(conn, kBeginSql)); }

Result<> save_pull_cursor(Connection& conn, std::string_view cursor) { return done(execute(conn, kCursorSql, cursor)); }

Result<> finish_pull_progress(Connection& conn) { return done(execute(conn, kFinishSql)); }

}  // namespace orvane::db
