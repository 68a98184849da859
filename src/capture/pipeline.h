// What a recording's capture side hands to the rest of the program: the two rings of mono
// float samples (microphone and system audio) at their own rates, the counters the level
// monitor and the watchdog read, and the handles whose destruction stops capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "runtime/bounded.h"
#include "runtime/spsc_ring.h"

namespace orvane::capture {

// Messages of a recording's capture error channel (bounded, capacity 8).
struct MicDisconnected {
  std::string message;  // the stream error's text
};
struct ScreenCapture {
  std::int32_t code = 0;
};
struct NoAudio {
  std::int64_t gap_ms = 0;
};
using CaptureErrorMsg = std::variant<MicDisconnected, ScreenCapture, NoAudio>;
using CaptureErrorSender = runtime::BoundedSender<CaptureErrorMsg>;

// A running capture stream; destroying it stops the stream and joins its thread.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

// The consumer side of one capture ring; the mixer thread is its only reader.
using RingConsumer = std::shared_ptr<runtime::SampleRing>;

struct CapturePipeline {
  std::unique_ptr<CaptureStream> mic_stream;
  RingConsumer mic_consumer;
  std::uint32_t mic_sample_rate = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_lost;

  std::unique_ptr<CaptureStream> loopback;  // the system-audio capture thread
  RingConsumer sys_consumer;
  std::uint32_t sys_sample_rate = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost;

  // Unix ms of the last system-audio buffer, 0 until the first.
  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms;
};

// The lowest sample rate a capture stream may have: the mixer works in 20 ms chunks, which
// must hold at least one sample, and silence is inserted in steps of a tenth of a second.
inline constexpr std::uint32_t kMinCaptureRate = 50;

// Why a stream of `rate` Hz and `channels` channels cannot be captured; none when it can.
std::optional<std::string> capture_layout_problem(std::uint32_t rate, std::uint32_t channels);

// Starts system-audio capture, then the default microphone. The error sender goes to the
// microphone stream's error path.
std::expected<CapturePipeline, std::string> start_capture(CaptureErrorSender errors);

}  // namespace orvane::capture
