// Whole-file replacement that a reader or a crash never sees half done.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace orvane::util {

// Makes `bytes` the whole content of `file`: they are written to a new temporary file
// in the same folder (a unique name, so concurrent writers never share one), flushed to
// disk and renamed over `file`; then the folder is flushed so the rename lasts. A reader
// sees the old content or the new, never a mixture or an empty file. The error is the
// errno of the step that failed; the temporary file is then removed and `file` is left
// as it was. The new file has mode 0600 (the owner's alone).
std::expected<void, int> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace orvane::util
