// What a recording's capture side hands to the rest of the program: the two rings of mono
// float samples (microphone and system audio) at their own rates, the counters the level
// monitor and the watchdog read, and the handles whose destruction stops capture.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
// The system-audio capture could not follow the output device (none left, or its monitor
// would not open): the track holds silence until a device can be recorded again.
struct SystemAudioLost {
  std::string message;  // why
};
// The disk has no room for the recording files: nothing is saved after `saved_ms` of the
// recording, though capture goes on until the stop.
struct DiskFull {
  std::uint64_t saved_ms = 0;
};
// Which of a recording's two tracks a message is about.
enum class CaptureTrack { mic, system };
// A track whose loss was told (MicDisconnected, SystemAudioLost) is recorded again: the
// device or the sound server is back.
struct RecordingAgain {
  CaptureTrack track = CaptureTrack::mic;
};
using CaptureErrorMsg =
    std::variant<MicDisconnected, ScreenCapture, NoAudio, SystemAudioLost, DiskFull, RecordingAgain>;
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
  // Where both tracks start (CaptureEpoch).
  std::chrono::steady_clock::time_point epoch{};
};

// The instant a recording's tracks start at: sample i of a track at `rate` Hz was captured
// at epoch + i / rate, on both tracks alike, however late each stream delivers its first
// data (a suspended device, an idle sink that renders in long blocks).
using CaptureEpoch = std::chrono::steady_clock::time_point;

// Silence to put into a track before a stream's first delivery, so that its first sample
// lands where it was captured: `elapsed` after the epoch, with `queued` frames waiting to
// be read (captured before now) and `written` samples already in the track. None when the
// track is already that far.
std::uint64_t leading_silence_frames(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                     std::uint64_t queued, std::uint64_t written);
// The other side of it: how many of the stream's first frames to leave out, being for
// time the track already holds (silence put in while the stream delivered nothing).
std::uint64_t leading_overlap_frames(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                     std::uint64_t queued, std::uint64_t written);

// How far a track may run ahead of the recording's clock: a stream's samples come at
// most a few fragments early (a sink's monitor renders that far ahead), never this much.
inline constexpr std::chrono::milliseconds kAheadOfClock{50};

// Of `incoming` frames delivered `elapsed` after the epoch to a track at `rate` Hz that
// holds `written` samples, how many of the oldest to leave out: those that would put the
// track more than kAheadOfClock ahead of the clock. They are for time the track already
// holds as silence (a sound server that stopped for a while delivers what it held back).
std::uint64_t frames_past_clock(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                std::uint64_t written, std::uint64_t incoming);

// The same for a delivery of a stream whose start overlapped the track by `owed` frames
// (leading_overlap_frames): its oldest frames up to what is still owed are left out too,
// and taken off `owed`.
std::uint64_t frames_to_leave_out(std::uint64_t& owed, std::chrono::steady_clock::duration elapsed,
                                  std::uint32_t rate, std::uint64_t written, std::uint64_t incoming);

// A stream the server holds open, its source not suspended, that delivers nothing is
// late (a busy server, a program that was stopped): what it captured comes afterwards and
// goes where it was captured, and silence put in before would stand in for that sound.
// Only after this long without data (a server that stopped) is silence put in for it.
inline constexpr std::chrono::milliseconds kQuietOfAnOpenStream{2000};

// How far behind the place its timing gives a stream may resume before silence is put in
// for the difference: less is taken for the server's own lateness (a server that renders
// late under load reports its capture behind by as much), not for time it lost.
inline constexpr std::chrono::milliseconds kResumedBehind{100};
// kResumedBehind in frames at `rate` Hz.
inline std::uint64_t resumed_behind_frames(std::uint32_t rate) {
  return static_cast<std::uint64_t>(rate) * kResumedBehind.count() / 1000;
}

// After a pause in a stream's data, where its next frame goes: `frames_ago` frames before
// now it was captured (negative: it is for a moment after now), `elapsed` after the epoch,
// with `written` samples in the track. Silence goes in before it when the track lacks more
// than `behind` of that time (the server dropped what it could not keep while nobody
// read), or as many of the stream's next frames are left out when the track holds more
// than kAheadOfClock past it (silence was put in while the stream was quiet). Within those
// the stream goes on where it is: it was only late. When silence filled the track while
// the stream was quiet, its timing alone tells where it goes on: `behind` is then
// kAheadOfClock.
//
// A server whose buffer was full kept the oldest of what it captured: its next `kept`
// frames follow what the track holds, and the `later` frames of silence for the time it
// could not keep go in after them (LaterGap).
struct Resumption {
  std::uint64_t silence = 0;
  std::uint64_t overlap = 0;
  std::uint64_t kept = 0;
  std::uint64_t later = 0;
};
Resumption resumed_placement(std::chrono::steady_clock::duration elapsed, std::uint32_t rate, std::int64_t frames_ago,
                             std::uint64_t written, std::chrono::milliseconds behind = kResumedBehind);

// Where a stream goes on after `pause` without data, `filled` telling whether silence was
// put in for that time, by the server's timing then: `frames_ago` (none when its figure
// cannot be believed) and whether its buffer was `full`. After a shorter pause than
// kQuietOfAnOpenStream that nothing filled, the stream was only late (a busy machine) and
// goes on where it is: the server's timing of a stream it delivers late is off by as much.
// After silence filled its time (within kAheadOfClock), or after a longer pause that
// nothing filled (within kResumedBehind: the program itself did not run, and the server
// may have dropped what it could not keep), its timing places it (resumed_placement);
// time a full server could not keep goes after what it kept. A figure that cannot be
// believed places nothing: the stream goes on where it is, and the time its server threw
// away goes in where the server's read position says (platform::RecordReceiver::on_skipped).
// The newest `fresh` frames of a full server's figure were captured after that time (the
// server took them in once it was read again): they go after it.
Resumption resumed_after(std::chrono::steady_clock::duration pause, bool filled,
                         std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                         std::optional<std::int64_t> frames_ago, bool full, std::uint64_t written,
                         std::int64_t fresh);

// Silence due after the next deliveries of a stream (Resumption::later): it goes in right
// after the delivery that completes the frames it waits for, so that a delivery is never
// split.
class LaterGap {
 public:
  void set(std::uint64_t after, std::uint64_t frames) noexcept {
    after_ = after;
    frames_ = frames;
  }
  // A delivery of `frames` frames went in; the silence that is due after it.
  std::uint64_t passed(std::uint64_t frames) noexcept {
    if (frames_ == 0) return 0;
    after_ -= std::min(after_, frames);
    return after_ == 0 ? std::exchange(frames_, 0) : 0;
  }

 private:
  std::uint64_t after_ = 0;
  std::uint64_t frames_ = 0;
};

// How much silence put in for a quiet open stream is held out of its track's ring, at
// most: a server keeps no more than a stream's buffer for it (PulseAudio's default holds
// about 10 s at 48 kHz stereo), and half the ring still leaves room for the held silence
// once it goes in. Older held silence goes into the ring for good.
inline constexpr std::chrono::seconds kHeldSilenceLimit{30};

// Silence a track holds that has still to go into its ring. A long gap goes into the track
// at once, but the ring may not hold it while the mixer catches up: what waits goes in
// before anything more, so that silence never pushes captured sound out of a full ring.
//
// Silence put in for a stream that is open but quiet is held: a server that did not run
// for a while delivers what it captured meanwhile afterwards, and that sound, not the
// silence, belongs to that time. Held silence stays out of the ring until the stream
// delivers again, when as much of it as the stream's next data covers is taken back, or
// until anything else goes into the track.
class OwedSilence {
 public:
  // Silence after everything the track holds: silence held before it is kept for good.
  void add(std::uint64_t frames) noexcept {
    if (frames == 0) return;
    frames_ += frames;
    held_ = 0;
  }
  // Silence a quiet open stream may still deliver sound for; at most `limit` frames of it
  // are held, the oldest going in as added.
  void hold(std::uint64_t frames, std::uint64_t limit) noexcept {
    frames_ += frames;
    held_ = std::min(held_ + frames, limit);
  }
  // The stream's next `frames` frames are for time the track holds, `total` samples:
  // held silence gives way to them, the newest first, and is taken off `total`. Where
  // they come within `near` frames of all of it, all of it goes and none of them is left
  // out: they follow what the stream delivered before it, the difference being the
  // server's timing. Returns how many of them to leave out, being for earlier time.
  std::uint64_t give_way(std::uint64_t frames, std::uint64_t near, std::uint64_t& total) noexcept {
    if (held_ == 0 || frames == 0) return frames;
    const bool follows = frames + near >= held_ && frames <= held_ + near;
    const std::uint64_t back = follows ? held_ : std::min(frames, held_);
    held_ -= back;
    frames_ -= back;
    total -= back;
    return follows ? 0 : frames - back;
  }
  // The held silence goes in for good.
  void release() noexcept { held_ = 0; }
  // Pushes as much of it as `ring` has room for, none of what is held; whether any went in.
  bool flush(runtime::SampleRing& ring) noexcept;
  // Whether none of it waits but what is held, and `frames` more frames fit into `ring`
  // after the held silence.
  bool lets_in(const runtime::SampleRing& ring, std::size_t frames) const noexcept {
    return frames_ == held_ && ring.capacity() - ring.available() >= frames + held_;
  }
  bool empty() const noexcept { return frames_ == 0; }
  // The recording ends: all of it goes in, held silence too, as the mixer makes room in
  // `ring`, waiting for that no longer than `wait`; whether all of it went in.
  bool finish(runtime::SampleRing& ring, std::chrono::steady_clock::duration wait) noexcept;

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t held_ = 0;  // the newest of frames_
};

// How long a track's end waits for its ring to take the silence it still owes. The mixer
// still reads the rings then, and a long gap (a program stopped for longer than a ring
// holds) may have filled its ring just before the stop: without the wait the track would
// end that much short.
inline constexpr std::chrono::seconds kFinishWait{3};

// The lowest sample rate a capture stream may have: the mixer works in 20 ms chunks, which
// must hold at least one sample, and silence is inserted in steps of a tenth of a second.
inline constexpr std::uint32_t kMinCaptureRate = 50;

// Why a stream of `rate` Hz and `channels` channels cannot be captured; none when it can.
std::optional<std::string> capture_layout_problem(std::uint32_t rate, std::uint32_t channels);

// Starts system-audio capture, then the default microphone, both starting at the same
// epoch (taken here). The error sender goes to the microphone stream's error path and to
// the system-audio capture, which reports an output device it cannot follow.
std::expected<CapturePipeline, std::string> start_capture(CaptureErrorSender errors);

}  // namespace orvane::capture
