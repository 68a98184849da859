/*
 * Puts the language setting behind two front-end commands. Setting it passes the folder lookup's
 * result on unopened, so a failed lookup is left to settings::set_active_language to deal with.
 */
#include "commands/settings.h"

#include <expected>
#include <string>

#include "settings/language.h"
#include "state/app.h"

namespace orvane::commands {

void register_settings_commands(state::CommandRegistry& commands) {
  commands.add<"set_active_language">([](state::App& app, std::string language) -> std::expected<void, std::string> {
    return settings::set_active_language(settings::resolve_app_folder(app), language);
  });
  commands.add<"get_active_language">(
      [](state::App& app) -> std::expected<std::string, std::string> { return settings::read_active_language(app); });
}

}  // namespace orvane::commands
