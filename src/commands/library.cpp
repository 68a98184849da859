/*
 * Passes one command registry through the registration function of each command group in turn, so
 * a single call adds them all.
 */
#include "commands/library.h"

#include "commands/database.h"
#include "commands/feature_flags.h"
#include "commands/folders.h"
#include "commands/history.h"
#include "commands/platform.h"
#include "commands/settings.h"
#include "commands/share.h"
#include "commands/templates.h"

namespace orvane::commands {

void register_library_commands(state::CommandRegistry& commands) {
  register_history_commands(commands);
  register_database_commands(commands);
  register_folder_commands(commands);
  register_template_commands(commands);
  register_share_commands(commands);
  // Leaves out the env argument, so ORVANE_API_URL is looked up in the process environment.
  register_feature_flag_commands(commands);
  register_settings_commands(commands);
  register_platform_commands(commands);
}

}  // namespace orvane::commands
