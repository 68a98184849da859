// The damaged database, as the page learns of it: get_database_damage answers the first
// damage any query of the write pool met (null while none did, or before the database is
// open), and the event "database-damaged" carries the same when a query first meets it.
#pragma once

#include <string>
#include <string_view>

#include "state/app_fwd.h"

namespace orvane::db {
class Pool;
}

namespace orvane::commands {

inline constexpr std::string_view kDatabaseDamagedEvent = "database-damaged";

// {"path": the file, "error": the failed query's error text, "notice": what the file is,
// where it is and that it is kept} for the first damage of `pool`, or null.
std::string database_damage_json(db::Pool& pool);

// Tells the page (the event) and the log of the first damage that `pool`'s queries meet.
void watch_database_damage(state::App& app, db::Pool& pool);

void register_database_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
