// Where the fresh-device pull of the signed-in account got to. It is kept in the database,
// beside the rows it wrote, so that a pull cut short (a failed page, the end of the
// process) goes on from the page it stopped at, at the next start or sign-in. It names the
// account it pulls: a record of any other account, or of none (kept by an older version),
// is no pull of the account signed in. Sign-out empties it with the account's rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace orvane::db {

struct PullProgress {
  std::optional<std::string> cursor;  // of the next meeting page to fetch; none: the first
  bool finished = false;
  std::optional<std::string> user_id;  // the account pulled; none: not known

  // Whether this is the pull of `account`; never for an empty one or a record of none.
  bool is_of(std::string_view account) const;
};

// None when no pull has started since the database was made or the account signed out.
Result<std::optional<PullProgress>> read_pull_progress(Connection& conn);

// A pull of `user_id` (empty: not known) that starts at the first page; replaces an
// earlier pull's record.
Result<> begin_pull_progress(Connection& conn, std::string_view user_id);
// The cursor of the next page, once the page before it is stored.
Result<> save_pull_cursor(Connection& conn, std::string_view cursor);
Result<> finish_pull_progress(Connection& conn);

}  // namespace orvane::db
