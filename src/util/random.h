// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::util {

// Fills `out` from getrandom(2). The kernel source does not fail once initialised; if it
// ever does, the process aborts rather than hand out predictable bytes.
void fill_random(std::span<std::uint8_t> out);

}  // namespace orvane::util
