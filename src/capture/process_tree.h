// Recording what one process tree plays: every playback stream (sink input) of the
// process or of one of its descendants, each through its own monitor stream, mixed into
// the track. Streams that appear later (a new call, a stream moved to another device) are
// picked up through the server's events.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "capture/loopback_track.h"
#include "platform/pulse_connection.h"

namespace orvane::capture {

// The process capture's layout, whatever the application plays.
inline constexpr std::uint32_t kProcessRate = 48000;
inline constexpr std::uint8_t kProcessChannels = 2;

class ProcessCapture {
 public:
  // Samples that do not fit a stream's buffer are counted in `lost`.
  ProcessCapture(platform::PulseConnection& conn, std::uint32_t root, TrackWriter& writer,
                 std::shared_ptr<std::atomic<std::uint64_t>> lost);
  ~ProcessCapture();
  ProcessCapture(const ProcessCapture&) = delete;
  ProcessCapture& operator=(const ProcessCapture&) = delete;

  // Subscribes to the server's playback-stream events and starts recording the tree's
  // current streams; fails when the process is gone or a stream cannot be recorded.
  std::expected<void, std::string> open(platform::Deadline deadline);

  // Once per polling pass, outside the server's callbacks: takes in new streams and mixes
  // what the streams have delivered.
  void pass(platform::Deadline deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::capture
