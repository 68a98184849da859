// The device identifier: a random UUID kept in device_id.txt in the application data
// folder, created on first use and read back on every later use.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::host {

inline constexpr std::string_view kDeviceIdFileName = "device_id.txt";

// Reads device_id.txt in `app_data_dir` (the whole file as UTF-8, Unicode white space
// trimmed, no check of its form) or, only when the file does not exist, creates it with a
// new version-4 UUID and logs "[state] generated new device_id: <id>". Creation is
// serialised by a lock file and atomic (temporary file, fsync, rename), so concurrent
// first calls agree on one identifier. Errors: "read device_id: <error>" when the file
// exists but cannot be read as UTF-8 text (it is then left alone), "write device_id:
// <error>" when a new identifier cannot be stored. Nothing is cached.
std::expected<std::string, std::string> get_device_id(const std::filesystem::path& app_data_dir);

// The same, from a folder resolution; a failed resolution gives "app_data_dir: <error>".
std::expected<std::string, std::string> get_device_id(
    const std::expected<std::filesystem::path, std::string>& app_data_dir);

// get_device_id's identifier, or "unknown" on any error (not logged).
std::string device_id_or_unknown(const std::filesystem::path& app_data_dir);
std::string device_id_or_unknown(
    const std::expected<std::filesystem::path, std::string>& app_data_dir);

}  // namespace orvane::host
