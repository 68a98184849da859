// System-audio capture ("sys" track): what the computer plays, recorded on a thread of its
// own into a 60-second ring of mono float samples that the mixer drains.
//
// The sound comes from the monitor of the default playback device (following the device
// when the default changes), or, when
// ORVANE_PROCESS_LOOPBACK is present and a call application holds the microphone, from
// that application's process tree alone: every playback stream of the tree is recorded
// through its own monitor stream and the streams are mixed. If that cannot be set up, the
// device monitor is used instead. The track keeps in step with the wall clock: while no
// sound comes, silence is inserted, so the watchdog still sees deliveries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "capture/pipeline.h"

namespace orvane::platform {
class PulseRecordStream;
}

namespace orvane::capture {

struct LoopbackCapture {
  std::unique_ptr<CaptureStream> handle;  // dropping it stops and joins the thread
  RingConsumer consumer;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost;
};

struct LoopbackOptions {
  std::optional<std::uint32_t> target;       // the process tree to record; none: the playback device
  std::optional<CaptureErrorSender> errors;  // where a playback device it cannot follow is reported
  std::optional<CaptureEpoch> epoch;         // where the track starts; none: when the thread starts
};

// Starts the capture thread and waits at most 5 s for it to report.
std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, LoopbackOptions options);

// The same for a recording: the process tree is looked for only when
// ORVANE_PROCESS_LOOPBACK is present (any value, also empty).
std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, CaptureErrorSender errors, CaptureEpoch epoch);
// The same with no error channel, starting when the thread starts.
std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms);

// The same with the process tree chosen by the caller; none records the playback device.
std::expected<LoopbackCapture, std::string> start_loopback_for(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, std::optional<std::uint32_t> target);

// True when ORVANE_PROCESS_LOOPBACK is present in the environment.
bool process_loopback_requested();

// A stream that delivers nothing for this long is silent (an idle, suspended sink), not
// merely late: only then is the gap filled. A stream that is late under load delivers
// its samples afterwards, and silence put in for them would leave the track ahead of the
// clock for good (seen: +1 ms per second on a loaded machine).
inline constexpr std::chrono::milliseconds kQuietBeforeGapFill{500};
// A pause in a stream's data after which the server's timing is asked for before the next
// data (platform::RecordSpec::resync_after, resumed_after).
inline constexpr std::chrono::milliseconds kResyncAfter = kQuietBeforeGapFill;

// How a track fed by a stream is filled while the stream delivers nothing.
struct GapFill {
  std::chrono::milliseconds quiet;  // how long without data before silence goes in
  bool held = false;                // the silence is held (OwedSilence::hold)
};

// The gap fill of a track fed by `stream`: after kQuietBeforeGapFill without a stream
// (none, ended) or with its source suspended, for good; after kQuietOfAnOpenStream while
// it is open, held, as its server may deliver that time's sound late; none while its data
// waits for the server's timing.
std::optional<GapFill> gap_fill_rule(const platform::PulseRecordStream* stream);

// Zeros to append after `elapsed` of capture at `rate` with `total` samples produced so
// far, `since_data` after the stream last delivered samples: none while the stream has
// delivered within `quiet` or the track is less than 100 ms behind the clock, else what
// is missing, at most one second of it per call.
std::uint64_t gap_fill_samples(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                               std::uint64_t total, std::chrono::steady_clock::duration since_data,
                               std::chrono::steady_clock::duration quiet = kQuietBeforeGapFill);

}  // namespace orvane::capture
