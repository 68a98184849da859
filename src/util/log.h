// Diagnostic output: one line per event on standard error.
#pragma once

#include <string_view>

namespace orvane::util {

// Writes `line` and a line feed to standard error with one write(2), so that lines from
// concurrent threads never interleave. Failures are ignored (there is nowhere to report
// them).
void log_line(std::string_view line);

}  // namespace orvane::util
