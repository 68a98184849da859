// Opening the local database: the write pool, the base schema, then the migration steps.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"

namespace orvane::db {

// What start-up ends with when open_database fails; the error's text follows it.
inline constexpr std::string_view kOpenDatabaseFailed =
    "Failed to create transcript write pool / run migrations";

// kOpenDatabaseFailed, ": " and the error's message.
std::string open_database_failure(const Error& error);

// Opens the write pool on `url` ("sqlite:<path>?mode=rwc"; at most two connections),
// applies the base schema and runs the local migration steps. Fails when the pool cannot
// connect or a base-schema statement fails; the pool is then closed and the file left as
// it was. Failures inside migration steps never reach the caller.
Result<std::shared_ptr<Pool>> open_database(std::string_view url);

// Runs BASE_SCHEMA statement by statement, each on a connection of its own from `pool`;
// rows that a statement answers are ignored. Stops at the first failing statement and
// gives its error.
Result<> apply_base_schema(Pool& pool);

}  // namespace orvane::db
