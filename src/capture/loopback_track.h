// The system-audio track's writing end, shared by the device and the process-tree
// captures: a mono ring fed on the recording's clock, with the counters every delivery
// updates. What a stream delivers for time the track already holds (filled with silence
// while the stream was quiet) is left out, so the track never runs ahead of the clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "capture/pipeline.h"
#include "platform/pulse_stream.h"
#include "runtime/spsc_ring.h"
#include "util/time.h"

namespace orvane::capture {

// Samples converted to mono at a time.
inline constexpr std::size_t kMonoBlock = 4096;
// The fragment every loopback record stream asks the server for.
inline constexpr std::chrono::milliseconds kFragment{20};

// The track's end of the ring, with the counters that follow every delivery.
class TrackWriter {
 public:
  TrackWriter(std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms,
              std::shared_ptr<std::atomic<std::uint64_t>> lost, CaptureEpoch epoch)
      : last_buffer_ms_(std::move(last_buffer_ms)), lost_(std::move(lost)), epoch_(epoch) {}

  void attach(std::shared_ptr<runtime::SampleRing> ring, std::uint32_t rate) {
    ring_ = std::move(ring);
    rate_ = rate;
  }
  void count_packet() noexcept { ++packets_; }

  // Before a stream's first samples: silence up to where they were captured, `queued`
  // frames' time before now, so that the track stays on the recording's clock.
  // When the track already holds that time, as much of the stream's first frames is left
  // out instead.
  void align(std::size_t queued) noexcept {
    const auto elapsed = std::chrono::steady_clock::now() - epoch_;
    push_silence(leading_silence_frames(elapsed, rate_, queued, total_));
    // A new stream follows nothing it delivered before: silence held while no stream
    // delivered gives way only to what it covers.
    leave_out(leading_overlap_frames(elapsed, rate_, queued, total_), 0);
  }

  // After a pause in the stream's data: it goes on where resumed_after says.
  void resume(const platform::ResumedTiming& timing) noexcept {
    const auto now = std::chrono::steady_clock::now();
    const auto place =
        resumed_after(timing.quiet, filled_, now - epoch_, rate_, timing.frames_ago, timing.full, total_, timing.fresh);
    push_silence(place.silence);
    leave_out(place.overlap, resumed_behind_frames(rate_));
    later_.set(place.kept, place.later);
    push_silence(later_.passed(0));
  }

  // A delivery of `frames` frames has gone in: the silence due after it (LaterGap).
  void delivered(std::size_t frames) noexcept { push_silence(later_.passed(frames)); }

  // A delivery of `frames` frames came: notes it, and returns how many of its oldest
  // frames to leave out, being for time the track already holds (frames_past_clock).
  std::size_t admit(std::size_t frames) noexcept {
    last_data_ = std::chrono::steady_clock::now();
    filled_ = false;
    // What the stream delivers now follows the held silence: it stays.
    silence_.release();
    return frames_to_leave_out(owed_, last_data_ - epoch_, rate_, total_, frames);
  }

  // Pushes what fits; the newest samples that do not are dropped and counted. Sound never
  // goes before silence that still waits for room: it is dropped and counted then too,
  // and the track keeps its length (its callers ask can_take first).
  void push(const float* mono, std::size_t n) noexcept {
    if (n == 0) return;
    flush_silence();
    if (!silence_.empty()) {
      lost_->fetch_add(n, std::memory_order_relaxed);
      total_ += n;
      return;
    }
    append(mono, n);
  }

  // Silence goes into the track at once, and into the ring as it has room (OwedSilence).
  void push_silence(std::size_t n) noexcept {
    total_ += n;
    silence_.add(n);
    flush_silence();
  }

  // Whether a delivery of `frames` frames fits into the ring now.
  bool can_take(std::size_t frames) noexcept {
    flush_silence();
    return silence_.lets_in(*ring_, frames);
  }

  // Silence for time the stream did not deliver while it was quiet; `held` while the
  // stream may still deliver that time's sound (OwedSilence::hold). Held silence counts as
  // a delivery for the watchdog: the capture runs, its server is late.
  void fill(std::size_t n, bool held = false) noexcept {
    if (n == 0) return;
    filled_ = true;
    if (!held) return push_silence(n);
    total_ += n;
    silence_.hold(n, static_cast<std::uint64_t>(rate_) * kHeldSilenceLimit.count());
    flush_silence();
    last_buffer_ms_->store(std::max<std::int64_t>(util::now_unix_ms(), 0), std::memory_order_relaxed);
  }

  // The recording ends: the silence it owes goes into the ring as the mixer makes room
  // (OwedSilence::finish).
  void finish() noexcept { (void)silence_.finish(*ring_, kFinishWait); }

  std::uint64_t total() const { return total_; }
  std::uint32_t rate() const { return rate_; }
  // When the stream last delivered samples (the start, before the first).
  std::chrono::steady_clock::time_point last_data() const { return last_data_; }
  std::uint64_t packets() const { return packets_; }

 private:
  std::shared_ptr<runtime::SampleRing> ring_;
  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  void flush_silence() noexcept {
    if (silence_.flush(*ring_)) {
      last_buffer_ms_->store(std::max<std::int64_t>(util::now_unix_ms(), 0), std::memory_order_relaxed);
    }
  }
  // The next `frames` frames delivered are for time the track holds: held silence for
  // that time gives way to them, all of it where they come within `near` frames of all of
  // it (OwedSilence::give_way), and the rest of them are left out.
  void leave_out(std::uint64_t frames, std::uint64_t near) noexcept {
    owed_ = silence_.give_way(frames, near, total_);
  }
  void append(const float* mono, std::size_t n) noexcept {
    const std::size_t pushed = ring_->push(std::span<const float>(mono, n));
    if (pushed < n) lost_->fetch_add(n - pushed, std::memory_order_relaxed);
    total_ += n;
    last_buffer_ms_->store(std::max<std::int64_t>(util::now_unix_ms(), 0), std::memory_order_relaxed);
  }

  CaptureEpoch epoch_;
  std::uint32_t rate_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t owed_ = 0;  // first frames of a stream still to leave out (align)
  bool filled_ = false;     // fill() since the stream last delivered
  OwedSilence silence_;
  LaterGap later_;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();
};

}  // namespace orvane::capture
