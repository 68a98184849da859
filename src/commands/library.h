// Every library command: the meeting list, search and details, folders, templates, share
// links, feature flags, the language setting and the platform and onboarding commands.
#pragma once

#include "state/app_fwd.h"

namespace orvane::commands {

void register_library_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
