// The four built-in note templates: constant data of the program, listed for the front
// end and looked up by the summary generator. They are never stored, changed or deleted.
#pragma once

#include <string_view>
#include <vector>

#include "records/templates.h"

namespace orvane::summary {

// Identifiers beginning with this are reserved for the built-in templates.
inline constexpr std::string_view kBuiltinIdPrefix = "builtin:";

// True when `id` begins with all eight bytes of kBuiltinIdPrefix (case-sensitive).
bool has_builtin_prefix(std::string_view id);

// The four templates in their fixed order: one_on_one, customer_discovery,
// hiring_interview, stand_up.
const std::vector<records::BuiltinTemplate>& builtin_templates();

// The built-in template with exactly this identifier, or null.
const records::BuiltinTemplate* find_builtin_template(std::string_view id);

}  // namespace orvane::summary
