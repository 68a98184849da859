// The text of a failed system call, in the form the front end and the log show for file
// operations: the system's message, then " (os error N)".
#pragma once

#include <string>

namespace orvane::util {

std::string os_error_text(int error_number);

}  // namespace orvane::util
