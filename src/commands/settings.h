// The language setting commands: set_active_language and get_active_language.
#pragma once

#include "state/app_fwd.h"

namespace orvane::commands {

void register_settings_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
