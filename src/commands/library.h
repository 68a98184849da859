// Every library command: the meeting list, search and details, folders, templates, share
// links, feature flags, the language setting and the platform and onboarding commands.
#pragma once

namespace orvane::lib {
class CommandRegistry;
}

namespace orvane::commands {

void register_library_commands(lib::CommandRegistry& commands);

}  // namespace orvane::commands
