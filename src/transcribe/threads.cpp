/*
 * Derives the thread count of a track from the cores the process may really use.
 */
#include "transcribe/threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvane::transcribe {

unsigned available_cores() {
  // May be 0 when unknown; the affinity count then stands in, and failing that, 1.
  unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0 && (cores == 0 || unsigned(allowed) < cores)) cores = unsigned(allowed);
  }
  return std::max(cores, 1u);
}

// 4 cores give 1, 8 give 2, and 16 would give 4 but are capped at 2.
int threads_per_track(unsigned cores) {
  return int(std::clamp(cores / 4, 1u, 2u));
}

int threads_per_track() {
  return threads_per_track(available_cores());
}

}  // namespace orvane::transcribe
