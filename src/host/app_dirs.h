// The application data folder, as the shell resolves it and as the roaming resolution
// (APPDATA) does.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::host {

// Name of the application data folder (the application identifier).
inline constexpr std::string_view kAppIdentifier = "com.orvane.app";

// Looks an environment variable up: its value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup process_env();

// The shell's application data folder: $XDG_DATA_HOME/com.orvane.app, where an unset,
// empty or relative XDG_DATA_HOME stands for $HOME/.local/share. Resolution only; the
// folder is not created. Fails with "HOME not set" when it is needed and unset or empty.
std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env);
std::expected<std::filesystem::path, std::string> app_data_dir();

// $APPDATA/com.orvane.app when APPDATA is set and not empty, else the shell's folder
// above (whose error is returned unchanged). The folder is created with its missing
// parents every time; a failure gives "create app data dir: " and the system error.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir(const EnvLookup& env);
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();

// Creates `dir` and its missing parents with mode 0700; folders that exist are left as
// they are. The error is the system's text (for example "Permission denied").
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace orvane::host
