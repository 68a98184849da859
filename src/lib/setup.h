// The setup hook: run once on the event-loop thread when the event loop starts, after
// the main window exists and before any command call or window event is handled.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_fwd.h"

namespace orvane::db {
class Pool;
}

namespace orvane::lib {

// The database address of the application data folder `dir`: "sqlite:<dir>/orvane.db?mode=rwc".
// Fails when the path is not valid UTF-8 text.
std::expected<std::string, std::string> database_url(const std::filesystem::path& dir);

// The steps that start-up cannot do without: resolve and create the application data
// folder and close it to other users (with the database, log, session and recordings in
// it; a new database is made for this user only), then open the database with its schema
// and migrations. The error is the whole
// fatal message ("no app_data_dir: ...", "Failed to create app_data_dir: ...",
// "Failed to create transcript write pool / run migrations: ...", which a damaged file
// follows with a blank line and db::damaged_database_notice).
std::expected<std::shared_ptr<db::Pool>, std::string> open_app_database(state::App& app);

// Opens the database and places the write pool in the handle, then creates the two hidden
// windows (a failure is logged and start-up goes on) and starts the start-up tasks. A
// failure of open_app_database ends the process with its message, through `fatal`
// (exit_fatal of lib/run.h in the program); without it the message is logged and the
// exit code is 101.
void setup_app(state::App& app, const std::function<void(std::string_view message)>& fatal);
void setup_app(state::App& app);

}  // namespace orvane::lib
