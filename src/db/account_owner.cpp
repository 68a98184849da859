/*
 * Keeps the owner in the single row with id 1, so a write replaces or updates that row and never
 * adds a second. The gone code sits in the same row, so replacing the row for a new owner drops it
 * too.
 */
#include "db/account_owner.h"

namespace orvane::db {
namespace {

constexpr std::string_view kReadSql = "SELECT user_id FROM account_owner WHERE id = 1";
constexpr std::string_view kRecordSql = "INSERT OR REPLACE INTO account_owner (id, user_id) VALUES (1, ?)";
constexpr std::string_view kReadGoneSql = "SELECT gone FROM account_owner WHERE id = 1 AND gone IS NOT NULL";
// With a row for "a", a code for "b" fails the WHERE and changes nothing, yet counts as success; a
// newer code for "a" overwrites the older.
constexpr std::string_view kRecordGoneSql =
    "INSERT INTO account_owner (id, user_id, gone) VALUES (1, ?1, ?2) "
    "ON CONFLICT (id) DO UPDATE SET gone = excluded.gone WHERE user_id = excluded.user_id";

}  // namespace

Result<std::optional<std::string>> read_account_owner(Connection& conn) {
  return query_optional(conn, kReadSql, [](Statement& st) { return st.text(0); });
}

Result<> record_account_owner(Connection& conn, std::string_view user_id) {
  auto changed = execute(conn, kRecordSql, user_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

Result<std::optional<std::string>> read_owner_gone(Connection& conn) {
  return query_optional(conn, kReadGoneSql, [](Statement& st) { return st.text(0); });
}

Result<> record_owner_gone(Connection& conn, std::string_view user_id, std::string_view code) {
  auto changed = execute(conn, kRecordGoneSql, user_id, code);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace orvane::db
