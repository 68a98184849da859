// Texts as a developer reads them in a log line: quoted, with the invisible characters
// spelled out, so that an error's structure shows without ambiguity.
#pragma once

#include <string>
#include <string_view>

namespace orvane::util {

// `text` in double quotes; quotes, backslashes and control characters escaped (\", \\,
// \n, \r, \t, \0, others as \u{hex}).
std::string debug_quoted(std::string_view text);

}  // namespace orvane::util
