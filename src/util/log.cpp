#include "util/log.h"

#include <unistd.h>

#include <string>

#include "util/fd.h"

namespace orvane::util {

void log_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // One write carries the whole line; the loop only resumes after a signal or a short
  // write to a full pipe, which a single call cannot avoid anyway.
  write_all(STDERR_FILENO, buf);
}

}  // namespace orvane::util
