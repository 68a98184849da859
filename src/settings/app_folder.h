// Small file operations on the application data folder shared by the library commands,
// with their failures as I/O error texts ("<system message> (os error N)").
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orvane::state {
struct App;
}

namespace orvane::settings {

// A resolution of the application data folder: the folder, or the resolver's error text.
using FolderResolution = std::expected<std::filesystem::path, std::string>;

// The application's data folder as its handle resolves it ("unknown path" without a
// resolver). Resolution only: nothing is created.
FolderResolution resolve_app_folder(state::App& app);

// Creates `dir` with its missing parents; a folder that exists already is no failure.
std::expected<void, std::string> create_folder(const std::filesystem::path& dir);


}  // namespace orvane::settings
