/*
 * Turns the folder resolution into a path, then reads or replaces the small text file there. An
 * error from any step is passed on unchanged as the function's own, so the first failure decides
 * the text. Only writing compares the code with the list; reading returns whatever the file holds.
 */
#include "settings/language.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/read_file.h"
#include "util/unicode.h"

namespace orvane::settings {

std::expected<std::filesystem::path, std::string> language_file_path(const FolderResolution& app_data_dir) {
  if (!app_data_dir) return std::unexpected(app_data_dir.error());
  return *app_data_dir / kLanguageFileName;
}

std::expected<std::string, std::string> read_active_language(const FolderResolution& app_data_dir) {
  auto path = language_file_path(app_data_dir);
  if (!path) return std::unexpected(path.error());
  // Whatever keeps the attributes from being read counts as no setting.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::string("auto");
  auto text = util::read_whole_file(*path);
  if (!text) return std::unexpected(text.error());
  const auto trimmed = util::trim_white_space(*text);
  // The trim yields nothing, as opposed to an empty text, when the bytes are not UTF-8; the two
  // cases must stay apart because only the empty one means "auto".
  if (!trimmed) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (trimmed->empty()) return std::string("auto");
  return std::string(*trimmed);
}

std::expected<std::string, std::string> read_active_language(state::App& app) {
  return read_active_language(resolve_app_folder(app));
}

std::expected<void, std::string> set_active_language(const FolderResolution& app_data_dir, std::string_view code) {
  // Exact match, so "EN" or "en " is refused.
  if (std::ranges::find(kLanguageCodes, code) == kLanguageCodes.end()) {
    std::string list;
    for (std::string_view c : kLanguageCodes) {
      if (!list.empty()) list += ", ";
      list += c;
    }
    return std::unexpected("Invalid language: " + std::string(code) + ". Must be one of: " + list);
  }
  // Checked after the code, so a bad code is reported even when the folder is unknown too.
  if (!app_data_dir) return std::unexpected(app_data_dir.error());
  if (auto made = create_folder(*app_data_dir); !made) return std::unexpected(made.error());
  auto path = language_file_path(app_data_dir);
  if (!path) return std::unexpected(path.error());
  if (auto written = util::replace_file_atomically(*path, code); !written) {
    return std::unexpected(util::os_error_text(written.error()));
  }
  util::log_line("Active language set to: " + std::string(code));
  return {};
}

// The error text is dropped here: callers cannot tell an unreadable file from a chosen "auto".
std::string active_language_or_auto(state::App& app) { return read_active_language(app).value_or("auto"); }

}  // namespace orvane::settings
