// The language setting: one code in language.txt in the application data folder, with
// "auto" in effect while the file is missing or blank. set_active_language is its one
// writer; the meeting commands, the transcription job and the summaries read it through
// read_active_language.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/app_folder.h"

namespace orvane::state {
struct App;
}

namespace orvane::settings {

inline constexpr std::string_view kLanguageFileName = "language.txt";

// The codes set_active_language accepts, in the order its error text lists them.
inline constexpr std::array<std::string_view, 9> kLanguageCodes = {"auto", "en", "pt", "es", "fr",
                                                                   "de",   "it", "ja", "zh"};

// The folder joined with language.txt, or the resolution's error text. Looks at nothing.
std::expected<std::filesystem::path, std::string> language_file_path(const FolderResolution& app_data_dir);

// The setting: "auto" when nothing of the file's name exists or it holds only white
// space; otherwise its content without Unicode white space at either end, unchecked.
// Errors: the resolution's text; the I/O error text of a file that exists but cannot be
// read (a folder of that name included); "stream did not contain valid UTF-8". Never
// writes, creates or logs.
std::expected<std::string, std::string> read_active_language(const FolderResolution& app_data_dir);
std::expected<std::string, std::string> read_active_language(state::App& app);

// The language in effect, as transcription and the summaries use it: the setting, or
// "auto" when it cannot be read.
std::string active_language_or_auto(state::App& app);

// Checks `code` against kLanguageCodes byte for byte, creates the folder and makes the
// code the whole content of language.txt (atomically: a reader never finds the file
// empty or half written), then logs "Active language set to: <code>". Errors: "Invalid
// language: <code>. Must be one of: auto, en, ..." (before anything is touched), the
// resolution's text, the I/O error text of the folder or the write.
std::expected<void, std::string> set_active_language(const FolderResolution& app_data_dir, std::string_view code);

}  // namespace orvane::settings
