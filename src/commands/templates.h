// The note-template commands: list_templates, upsert_template, delete_template and
// get_builtin_templates. The stored templates are the user's own; the four built-in ones
// are constant data and never stored.
#pragma once

#include "state/app_fwd.h"

#include <string_view>

namespace orvane::commands {

// The answer of upsert_template and delete_template to an identifier that cannot name a
// template on the backend (empty, "." or "..").
inline constexpr std::string_view kInvalidTemplateId = "invalid_template_id";

void register_template_commands(state::CommandRegistry& commands);

}  // namespace orvane::commands
