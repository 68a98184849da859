#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::util {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // One write carries the whole line; the loop only resumes after a signal or a short
  // write to a full pipe, which a single call cannot avoid anyway.
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(STDERR_FILENO, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace orvane::util
