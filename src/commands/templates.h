// The note-template commands: list_templates, upsert_template, delete_template and
// get_builtin_templates. The stored templates are the user's own; the four built-in ones
// are constant data and never stored.
#pragma once

namespace orvane::lib {
class CommandRegistry;
}

namespace orvane::commands {

void register_template_commands(lib::CommandRegistry& commands);

}  // namespace orvane::commands
