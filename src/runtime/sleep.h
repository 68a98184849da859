// A sleep that a stop token can cut short, for loops that must end promptly when asked.
#pragma once

#include <chrono>
#include <stop_token>

namespace orvane::runtime {

// Waits `duration` of steady time or until `stop` is triggered, whichever comes first.
// True when the time ran out, false when stopped (also when stopped already on entry).
bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop = {});

}  // namespace orvane::runtime
