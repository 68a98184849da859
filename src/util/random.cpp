/*
 * Fills a buffer completely from the kernel's random source or ends the process.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/os_error.h"

namespace orvane::util {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for, so each call continues behind those already
    // filled.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", error_message(errno).c_str());
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace orvane::util
