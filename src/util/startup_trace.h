// Start-up timing for the benchmarks. With ORVANE_STARTUP_TRACE naming a file, each
// startup_mark(step) appends "<step> <Unix time in ms> <CPU time of the process in ms>"
// (both to the nanosecond) to it as one line; without the variable it does nothing. The
// variable is read once.
#pragma once

#include <string_view>

namespace orvane::util {

void startup_mark(std::string_view step);

// Whether the marks are written.
bool startup_tracing();

}  // namespace orvane::util
