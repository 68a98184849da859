// The folder commands: list_folders, create_folder, rename_folder, delete_folder and
// update_meeting_folder. Every change commits with its sync_queue rows; each writing
// command reads the clock and the device identifier once.
#pragma once

#include "state/app_fwd.h"

namespace orvane::commands {

void register_folder_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
