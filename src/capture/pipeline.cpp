/*
 * Converts clock time into frame counts to decide how much silence a track needs, or how many
 * delivered frames it must leave out, so that its length keeps to the recording's clock. The
 * placement functions hold no state of their own: the caller passes in the elapsed time, the rate
 * and the samples already written, and acts on the counts returned. OwedSilence moves silence into
 * a ring in blocks as room appears. start_capture reads one epoch, starts both streams against it
 * and gathers their rings, counters and handles.
 */
#include "capture/pipeline.h"

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <utility>

#include "capture/loopback.h"
#include "capture/mic.h"

namespace orvane::capture {

std::optional<std::string> capture_layout_problem(std::uint32_t rate, std::uint32_t channels) {
  if (rate < kMinCaptureRate) {
    return "unusable sample rate " + std::to_string(rate) + " Hz (at least " +
           std::to_string(kMinCaptureRate) + " Hz needed)";
  }
  if (channels == 0) return std::string("the stream has no channels");
  return std::nullopt;
}

std::uint64_t leading_silence_frames(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                     std::uint64_t queued, std::uint64_t written) {
  const double due = std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate);
  // Tested before the cast, since converting a negative double to an unsigned integer is
  // undefined. Half a second at 48000 Hz makes 24000 frames due; with 4800 queued and 9600
  // written, 9600 frames of silence are missing.
  if (due <= 0) return 0;
  const auto frames = static_cast<std::uint64_t>(due);
  const std::uint64_t have = queued + written;
  return frames > have ? frames - have : 0;
}

std::uint64_t leading_overlap_frames(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                     std::uint64_t queued, std::uint64_t written) {
  const double due = std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate);
  const std::uint64_t frames = due > 0 ? static_cast<std::uint64_t>(due) : 0;
  const std::uint64_t have = queued + written;
  return have > frames ? have - frames : 0;
}

Resumption resumed_placement(std::chrono::steady_clock::duration elapsed, std::uint32_t rate, std::int64_t frames_ago,
                             std::uint64_t written, std::chrono::milliseconds behind) {
  // At 10 s, 48000 Hz and 4800 frames ago, frame 475200 is due. A track of 460800 lacks 14400,
  // more than 100 ms (4800), and gets silence; one of 480000 is 4800 past it, more than 50 ms
  // (2400), and gets an overlap.
  const double due = std::chrono::duration<double>(elapsed).count() * static_cast<double>(rate) -
                     static_cast<double>(frames_ago);
  const double gap = due - static_cast<double>(written);
  const auto frames = [rate](std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count() * rate; };
  if (gap > frames(behind)) return {.silence = static_cast<std::uint64_t>(gap)};
  if (-gap > frames(kAheadOfClock)) return {.overlap = static_cast<std::uint64_t>(-gap)};
  return {};
}

Resumption resumed_after(std::chrono::steady_clock::duration pause, bool filled,
                         std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                         std::optional<std::int64_t> frames_ago, bool full, std::uint64_t written,
                         std::int64_t fresh) {
  if (!frames_ago) return {};
  if (filled) return resumed_placement(elapsed, rate, *frames_ago, written, kAheadOfClock);
  if (pause < kQuietOfAnOpenStream) return {};
  auto place = resumed_placement(elapsed, rate, *frames_ago, written, kResumedBehind);
  if (full && place.silence > 0) {
    // Clamped because frames_ago may be negative or below fresh, and a negative value would become
    // a huge unsigned count. With 96000 frames ago and 960 fresh, 95040 are kept before the
    // silence.
    place.kept = static_cast<std::uint64_t>(std::max<std::int64_t>(*frames_ago - fresh, 0));
    place.later = std::exchange(place.silence, 0);
  }
  return place;
}

bool OwedSilence::flush(runtime::SampleRing& ring) noexcept {
  static constexpr std::array<float, 4096> kZeros{};
  bool any = false;
  // Stops at the held part or when the ring is full. With 10000 frames owed, none held and a
  // steady 5000 of room, it pushes 4096, then 904, and leaves 5000 owed.
  while (frames_ > held_) {
    const std::size_t room = ring.capacity() - ring.available();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({frames_ - held_, kZeros.size(), room}));
    if (n == 0) break;
    ring.push(std::span<const float>(kZeros.data(), n));
    frames_ -= n;
    any = true;
  }
  return any;
}

bool OwedSilence::finish(runtime::SampleRing& ring, std::chrono::steady_clock::duration wait) noexcept {
  // flush never pushes held silence, so without this release empty() could stay false until the
  // wait ran out.
  release();
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    (void)flush(ring);
    if (empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::uint64_t frames_past_clock(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                                std::uint64_t written, std::uint64_t incoming) {
  const double limit = std::chrono::duration<double>(elapsed + kAheadOfClock).count() * static_cast<double>(rate);
  // The comparison keeps the unsigned subtraction from wrapping. At 1 s and 48000 Hz the limit is
  // 50400: with 49920 written there is room for 480, so 480 of 960 incoming frames are left out.
  const std::uint64_t room = limit > static_cast<double>(written) ? static_cast<std::uint64_t>(limit) - written : 0;
  return incoming > room ? incoming - room : 0;
}

std::uint64_t frames_to_leave_out(std::uint64_t& owed, std::chrono::steady_clock::duration elapsed,
                                  std::uint32_t rate, std::uint64_t written, std::uint64_t incoming) {
  const std::uint64_t overlap = std::min(owed, incoming);
  owed -= overlap;
  // The larger count, not the sum, because both are counted from the same oldest frames.
  return std::max(overlap, frames_past_clock(elapsed, rate, written, incoming));
}

std::expected<CapturePipeline, std::string> start_capture(CaptureErrorSender errors) {
  const CaptureEpoch epoch = std::chrono::steady_clock::now();
  auto last_buffer_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  auto loopback = start_loopback(last_buffer_ms, errors, epoch);
  if (!loopback) return std::unexpected(loopback.error());
  auto mic = build_mic_stream(std::move(errors), epoch);
  // On failure the loopback handle goes out of scope here: its thread is stopped and
  // joined before the error is returned.
  if (!mic) return std::unexpected(mic.error());

  CapturePipeline pipeline;
  pipeline.mic_stream = std::move(mic->stream);
  pipeline.mic_consumer = std::move(mic->consumer);
  pipeline.mic_sample_rate = mic->sample_rate;
  pipeline.mic_lost = std::move(mic->mic_lost);
  pipeline.loopback = std::move(loopback->handle);
  pipeline.sys_consumer = std::move(loopback->consumer);
  pipeline.sys_sample_rate = loopback->sample_rate;
  pipeline.sck_lost = std::move(loopback->sck_lost);
  pipeline.last_buffer_ms = std::move(last_buffer_ms);
  pipeline.epoch = epoch;
  return pipeline;
}

}  // namespace orvane::capture
