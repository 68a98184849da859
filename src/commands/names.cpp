#include "commands/names.h"

#include <unicode/uchar.h>

#include "util/unicode.h"

namespace orvane::commands {
namespace {

// A C0 control, DEL or a C1 control (the Cc category): line breaks and tabs are among them.
bool is_control(UChar32 c) { return u_charType(c) == U_CONTROL_CHAR; }

// A name shows on one line: within the length, and with no control character inside
// (those at the ends are white space, trimmed).
std::optional<std::string> one_line_name(std::string_view text, std::size_t max_code_points) {
  auto trimmed = trimmed_within(text, max_code_points);
  if (!trimmed) return std::nullopt;
  bool control = false;
  util::for_each_code_point(*trimmed, [&control](UChar32 c, std::size_t, std::size_t) { control |= is_control(c); });
  if (control) return std::nullopt;
  return trimmed;
}

}  // namespace

std::optional<std::string> trimmed_within(std::string_view text, std::size_t max_code_points) {
  const auto trimmed = util::trim_white_space(text);
  if (!trimmed) return std::nullopt;
  const auto count = util::count_code_points(*trimmed);
  if (!count || *count == 0 || *count > max_code_points) return std::nullopt;
  return std::string(*trimmed);
}

std::expected<std::string, std::string> validate_folder_name(std::string_view name) {
  if (auto t = one_line_name(name, 100)) return *std::move(t);
  return std::unexpected(std::string("name_invalid"));
}

std::expected<std::string, std::string> validate_template_title(std::string_view title) {
  if (auto t = one_line_name(title, 200)) return *std::move(t);
  return std::unexpected(std::string("title_length_invalid"));
}

}  // namespace orvane::commands
