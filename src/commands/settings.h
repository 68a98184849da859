// The language setting commands: set_active_language and get_active_language.
#pragma once

namespace orvane::lib {
class CommandRegistry;
}

namespace orvane::commands {

void register_settings_commands(lib::CommandRegistry& commands);

}  // namespace orvane::commands
