// Why a receive on one of the runtime's channels gave no value.
#pragma once

#include <cstdint>

namespace orvane::runtime {

enum class RecvError : std::uint8_t {
  closed,   // no value will ever come: every sender is gone, or the channel was closed
  empty,    // a non-waiting receive found nothing yet
  timeout,  // the wait ran out
  stopped,  // the caller's stop token was triggered
};

}  // namespace orvane::runtime
