/*
 * Appends timing lines to a file named by the environment. The name is looked up on first use and
 * kept; each mark then reads both clocks, formats one line and opens the file just for that line.
 */
#include "util/startup_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "util/fd.h"

namespace orvane::util {

namespace {

const char* trace_file() {
  // A function-local static is initialised once even when several threads arrive together; an
  // empty value counts as unset.
  static const char* const file = [] {
    const char* named = std::getenv("ORVANE_STARTUP_TRACE");
    return named != nullptr && *named != '\0' ? named : nullptr;
  }();
  return file;
}

}  // namespace

bool startup_tracing() { return trace_file() != nullptr; }

void startup_mark(std::string_view step) {
  const char* const file = trace_file();
  if (file == nullptr) return;
  timespec now{}, cpu{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  // Whole milliseconds, and the nanoseconds past them.
  auto ms = [](const timespec& t) {
    // For example, 2 s and 3000045 ns become 2003 and 45, which the six-digit padding below prints
    // as 2003.000045.
    return std::pair{static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000,
                     static_cast<long>(t.tv_nsec % 1000000)};
  };
  const auto [now_ms, now_ns] = ms(now);
  const auto [cpu_ms, cpu_ns] = ms(cpu);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " %lld.%06ld %lld.%06ld\n", now_ms, now_ns, cpu_ms, cpu_ns);
  std::string line(step);
  line += stamp;
  const Fd out(::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (out.fd >= 0) (void)write_all(out.fd, line);
}

}  // namespace orvane::util
