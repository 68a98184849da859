/*
 * Hands out the data folder the app's own callback resolves and creates folders through the
 * error_code overload, so filesystem failures come back as text, not as a filesystem_error.
 */
#include "settings/app_folder.h"

#include <system_error>

#include "state/app.h"
#include "util/os_error.h"

namespace orvane::settings {

FolderResolution resolve_app_folder(state::App& app) {
  if (!app.app_data_dir) return std::unexpected(std::string("unknown path"));
  return app.app_data_dir();
}

std::expected<void, std::string> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(util::os_error_text(ec.value()));
  return {};
}

}  // namespace orvane::settings
