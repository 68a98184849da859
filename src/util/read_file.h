// A small file (a session, keys) read whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orvane::util {

// The whole file; the error is the system's text (os_error_text).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace orvane::util
