// The text of a failed system call: the system's message for an errno value, alone or in
// the form the front end and the log show for file operations (message, then
// " (os error N)").
#pragma once

#include <string>

namespace orvane::util {

// The system's message ("No such file or directory"); safe on any thread.
std::string error_message(int error_number);

// error_message(n) + " (os error n)".
std::string os_error_text(int error_number);

}  // namespace orvane::util
