/*
 * Binds the folder commands to their database calls. Each writing handler gathers the device
 * identifier and the time, asks for the write pool under its own command name, makes one database
 * call and hands a failure back as a plain string. Handlers that take a name validate it before
 * they ask for the pool, so a rejected name never reaches the database. Nothing is kept here
 * between calls.
 */
#include "commands/folders.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "commands/names.h"
#include "db/folders.h"
#include "db/pool.h"
#include "host/device_id.h"
#include "records/folders.h"
#include "settings/app_folder.h"
#include "state/app.h"
#include "util/uuid.h"

namespace orvane::commands {
namespace {

using Done = std::expected<void, std::string>;

// Has no error path of its own: the commands carry on with whatever identifier comes back, so
// trouble with the app folder does not by itself stop a folder change.
std::string device_id_of(state::App& app) { return host::device_id_or_unknown(settings::resolve_app_folder(app)); }

// Turns a database result into a command's answer: success becomes an empty value, and of an error
// only the message is kept, moved out of the by-value parameter.
Done done(db::Result<> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return {};
}

}  // namespace

void register_folder_commands(state::CommandRegistry& commands) {
  commands.add<"list_folders">([](state::App& app) -> std::expected<ipc::JsonText, std::string> {
    // The pool is asked for in the same way as for the writes, although this command only reads.
    auto pool = state::write_pool(app, "list_folders");
    if (!pool) return std::unexpected(pool.error());
    auto rows = db::list_folder_rows(**pool);
    if (!rows) return std::unexpected(std::move(rows.error().message));
    return ipc::JsonText{records::write_folder_list(*rows)};
  });

  commands.add<"create_folder">([](state::App& app, std::string name) -> std::expected<ipc::JsonText, std::string> {
    const std::string device_id = device_id_of(app);
    auto trimmed = commands::validate_folder_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    // Made before the insert, so the row and the answer share one id without a read back.
    const std::string id = util::uuid_v4();
    const std::int64_t now = app.clock.now_unix_ms();
    auto pool = state::write_pool(app, "create_folder");
    if (!pool) return std::unexpected(pool.error());
    if (auto r = done(db::insert_folder(**pool, id, *trimmed, device_id, now)); !r) return std::unexpected(r.error());
    // Built from the values just inserted, not from a second query: the name is the validated one
    // rather than the caller's text, and position and meeting count are fixed at 0.
    return ipc::JsonText{records::write_folder_list_item(
        {.id = id, .name = *trimmed, .position = 0, .client_updated_at = now, .meeting_count = 0})};
  });

  commands.add<"rename_folder">([](state::App& app, std::string folder_id, std::string name) -> Done {
    const std::string device_id = device_id_of(app);
    auto trimmed = commands::validate_folder_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    const std::int64_t now = app.clock.now_unix_ms();
    auto pool = state::write_pool(app, "rename_folder");
    if (!pool) return std::unexpected(pool.error());
    return done(db::rename_folder_row(**pool, folder_id, *trimmed, device_id, now));
  });

  commands.add<"delete_folder">([](state::App& app, std::string folder_id) -> Done {
    const std::string device_id = device_id_of(app);
    const std::int64_t now = app.clock.now_unix_ms();
    auto pool = state::write_pool(app, "delete_folder");
    if (!pool) return std::unexpected(pool.error());
    return done(db::soft_delete_folder(**pool, folder_id, device_id, now));
  });

  // An absent folder_id is not refused; the empty optional goes on to the database call as it is.
  commands.add<"update_meeting_folder">(
      [](state::App& app, std::string meeting_id, std::optional<std::string> folder_id) -> Done {
        const std::string device_id = device_id_of(app);
        const std::int64_t now = app.clock.now_unix_ms();
        auto pool = state::write_pool(app, "update_meeting_folder");
        if (!pool) return std::unexpected(pool.error());
        return done(db::set_meeting_folder(**pool, meeting_id, folder_id, device_id, now));
      });
}

}  // namespace orvane::commands
