#include "commands/settings.h"

#include <expected>
#include <string>

#include "lib/app.h"
#include "lib/dispatcher.h"
#include "library/language.h"

namespace orvane::commands {

void register_settings_commands(lib::CommandRegistry& commands) {
  commands.add<"set_active_language">([](lib::App& app, std::string language) -> std::expected<void, std::string> {
    return library::set_active_language(library::resolve_app_folder(app), language);
  });
  commands.add<"get_active_language">(
      [](lib::App& app) -> std::expected<std::string, std::string> { return library::read_active_language(app); });
}

}  // namespace orvane::commands
