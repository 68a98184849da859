// The checks of the names the user gives folders and templates: Unicode white space
// trimmed at both ends, then a length in code points, and one line of text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::commands {

// `text` without white space at either end when that leaves 1 to `max_code_points`
// code points; none otherwise (and for text that is not valid UTF-8).
std::optional<std::string> trimmed_within(std::string_view text, std::size_t max_code_points);

// A folder name: trimmed, 1 to 100 code points and no control character (C0, DEL, C1;
// so no tab or line break) inside, else "name_invalid".
std::expected<std::string, std::string> validate_folder_name(std::string_view name);

// A template title: trimmed, 1 to 200 code points and no control character inside, else
// "title_length_invalid".
std::expected<std::string, std::string> validate_template_title(std::string_view title);

}  // namespace orvane::commands
