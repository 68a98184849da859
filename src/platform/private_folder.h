// Closing the application's data folder to the other users of the computer.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace orvane::platform {

// Takes the group's and others' permissions (and set-id bits) off `dir` and off each of
// `files` and `folders` in it, where they exist: a folder of mode 0755 becomes 0700, a
// file of 0644 becomes 0600; the owner's permissions stay. What belongs to another user
// is left as it is, and the log says so, as it says a change the system refuses; a
// symbolic link among the entries is left alone.
void close_to_others(const std::filesystem::path& dir, std::span<const std::string_view> files,
                     std::span<const std::string_view> folders);

// Creates `file` empty with mode 0600 when it is missing; an existing file is left as it
// is. False when it could not be made.
bool create_private_file(const std::filesystem::path& file);

}  // namespace orvane::platform
