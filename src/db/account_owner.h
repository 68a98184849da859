// The account the local data belongs to: one row holding the user id of the session that
// signed in on this device. A sign-in as anyone else starts from an emptied database;
// sign-out empties the row with the account's data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace orvane::db {

// None when no account has been recorded since the database was made or last emptied.
Result<std::optional<std::string>> read_account_owner(Connection& conn);

// Records `user_id` as the owner, in place of any earlier one (and of what was known of it).
Result<> record_account_owner(Connection& conn, std::string_view user_id);

// The Firebase code that said the owner's account is disabled or deleted; none while it
// is not known to be.
Result<std::optional<std::string>> read_owner_gone(Connection& conn);

// Records `code` for `user_id`, the owner (recorded now when no owner is yet); an owner
// row that names another user is left as it is.
Result<> record_owner_gone(Connection& conn, std::string_view user_id, std::string_view code);

}  // namespace orvane::db
