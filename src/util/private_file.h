// Small private files (a session, keys): read whole, and replaced so that a reader sees
// the old content or the new one, never a half-written file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::util {

// The whole file; the error is the system's text (os_error_text).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to a new file of mode 0600 beside `path`, flushes it to disk and renames
// it over `path`; the folder is flushed too so the rename survives a power loss. The
// error is the system's text; the temporary file is removed on failure.
std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvane::util
