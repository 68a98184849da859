#include "commands/names.h"

#include "util/unicode.h"

namespace orvane::commands {

std::optional<std::string> trimmed_within(std::string_view text, std::size_t max_code_points) {
  const auto trimmed = util::trim_white_space(text);
  if (!trimmed) return std::nullopt;
  const auto count = util::count_code_points(*trimmed);
  if (!count || *count == 0 || *count > max_code_points) return std::nullopt;
  return std::string(*trimmed);
}

std::expected<std::string, std::string> validate_folder_name(std::string_view name) {
  if (auto t = trimmed_within(name, 100)) return *std::move(t);
  return std::unexpected(std::string("name_invalid"));
}

std::expected<std::string, std::string> validate_template_title(std::string_view title) {
  if (auto t = trimmed_within(title, 200)) return *std::move(t);
  return std::unexpected(std::string("title_length_invalid"));
}

}  // namespace orvane::commands
