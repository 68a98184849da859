// The level and inactivity monitor of a recording: feeds the page's level meters about
// four times a second, reports a ring overflow once, warns after five minutes without
// sound and stops the recording itself after ten. Paused time never counts as silence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "capture/mixer.h"
#include "ipc/channel.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace orvane::capture {

inline constexpr std::chrono::milliseconds kLevelInterval{250};
inline constexpr float kActivityThreshold = 0.01f;  // a level above this is sound
inline constexpr std::uint64_t kInactivityWarningMs = 300'000;
inline constexpr std::uint64_t kInactivityStopMs = 600'000;

struct LevelMonitor {
  runtime::Clock& clock;  // its steady time measures the silence
  runtime::WatchReceiver<AudioLevels> levels;
  std::shared_ptr<std::atomic<bool>> paused;
  ipc::ChannelPtr on_capture;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_lost;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost;
  // Started right after InactivityAutoStop has been sent; the monitor then ends.
  std::function<void()> start_auto_stop;
  // Longest wait for a new level between two passes (real time).
  std::chrono::steady_clock::duration interval = kLevelInterval;
};

// Runs passes until the level channel closes (the mixer has finished; that pass still
// reports), the automatic stop has been started, or `stop`.
void monitor_audio_levels(LevelMonitor monitor, std::stop_token stop);

}  // namespace orvane::capture
