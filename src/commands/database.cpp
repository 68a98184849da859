/*
 * Reports database damage to the page in two ways, by answering a command and by emitting an event
 * from a listener on the pool. Both build their text with damage_json, so the page can read either
 * with the same code.
 */
#include "commands/database.h"

#include <optional>

#include "db/damage.h"
#include "db/pool.h"
#include "json/write.h"
#include "state/app.h"
#include "util/log.h"

namespace orvane::commands {
namespace {

std::string damage_json(const std::string& path, const std::optional<db::Error>& damage) {
  if (!damage) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("path");
  w.string(path);
  w.key("error");
  w.string(damage->message);
  w.key("notice");
  w.string(db::damaged_database_notice(path));
  w.end_object();
  return out;
}

}  // namespace

std::string database_damage_json(db::Pool& pool) { return damage_json(pool.path(), pool.damage().first()); }

void watch_database_damage(state::App& app, db::Pool& pool) {
  // The path is copied into the listener, but app is held by reference and must outlive it.
  pool.damage().listen([&app, path = pool.path()](const db::Error& error) {
    util::log_line("[db] " + error.message + " \u2014 " + db::damaged_database_notice(path));
    app.shell.emit(kDatabaseDamagedEvent, damage_json(path, error));
  });
}

void register_database_commands(state::CommandRegistry& commands) {
  commands.add<"get_database_damage">([](state::App& app) -> std::expected<ipc::JsonText, std::string> {
    // The local shared_ptr keeps the pool alive until the answer is built, even if app.pool
    // changes meanwhile.
    const std::shared_ptr<db::Pool> pool = app.pool.load();
    return ipc::JsonText{pool ? database_damage_json(*pool) : "null"};
  });
}

}  // namespace orvane::commands
