// When a recording was paused, on the recording's clock: the mixer leaves out what was
// captured while the meeting was paused and keeps what was captured while it ran,
// whenever it reads it (a program that was stopped reads its stopped time afterwards).
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "capture/pipeline.h"

namespace orvane::capture {

class PauseTimeline {
 public:
  explicit PauseTimeline(CaptureEpoch epoch) : epoch_(epoch) {}

  // The meeting was paused (or went on) at `at`. A press that changes nothing is ignored.
  void mark(bool paused, std::chrono::steady_clock::time_point at);
  // Whether the moment `since_epoch` into the recording lay inside a pause.
  bool paused_at(std::chrono::steady_clock::duration since_epoch) const;

 private:
  CaptureEpoch epoch_;
  mutable std::mutex mutex_;
  // The instants of the presses since the epoch: pause, go on, pause, ...
  std::vector<std::chrono::steady_clock::duration> presses_;
};

}  // namespace orvane::capture
