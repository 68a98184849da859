// Microphone capture: the sound server's default source, recorded as 32-bit float at the
// source's own rate and channel count, averaged to mono and pushed into a 60-second ring
// that the mixer drains. The track follows the default source: when another input is
// chosen (a headset plugged in), it goes on from that one at its first rate, in step with
// the recording's clock. Stream failures (an unplugged device, a server that went away)
// and a default that is no microphone are logged and reported on the capture error
// channel; the track then holds silence until the default source can be recorded again.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/pipeline.h"
#include "runtime/spsc_ring.h"

namespace orvane::capture {

struct MicCapture {
  std::unique_ptr<CaptureStream> stream;
  RingConsumer consumer;
  std::uint32_t sample_rate = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_lost;
};

// Opens and starts the default microphone. `errors` goes to the stream's error path. The
// track starts at `epoch`: silence stands for the time before the stream's first data.
std::expected<MicCapture, std::string> build_mic_stream(CaptureErrorSender errors, CaptureEpoch epoch);
// The same, starting the track now.
std::expected<MicCapture, std::string> build_mic_stream(CaptureErrorSender errors);

// Averages each frame of `frames` interleaved frames of `channels` samples into out[i]:
// the samples added in channel order, divided by the channel count.
void average_channels(const float* interleaved, std::size_t frames, std::uint32_t channels,
                      float* out) noexcept;

// The microphone's data path: interleaved frames in, mono samples into the ring, samples
// that do not fit counted in `lost` (the newest are the ones dropped). A writer on the
// recording's clock leaves out what a delivery holds for time the track already holds
// (frames_past_clock). All memory is taken at construction; pushing never allocates,
// locks or waits.
class MonoRingWriter {
 public:
  static constexpr std::size_t kBlockFrames = 8192;

  MonoRingWriter(std::shared_ptr<runtime::SampleRing> ring,
                 std::shared_ptr<std::atomic<std::uint64_t>> lost, std::uint32_t channels);
  // The same on the clock of a track that starts at `epoch` at `rate` Hz.
  MonoRingWriter(std::shared_ptr<runtime::SampleRing> ring, std::shared_ptr<std::atomic<std::uint64_t>> lost,
                 std::uint32_t channels, CaptureEpoch epoch, std::uint32_t rate);

  // `samples` interleaved values; a trailing part frame is ignored.
  void push_interleaved(const float* samples, std::size_t count) noexcept;
  // `frames` frames of silence (a hole in the stream). It goes into the track at once, into
  // the ring as far as it has room and the rest before anything more (can_take), so that
  // silence never pushes captured sound out of a full ring.
  void push_silence(std::size_t frames) noexcept;
  // Whether `frames` more frames fit into the ring now.
  bool can_take(std::size_t frames) noexcept;
  // The same for time the stream did not deliver while it was quiet; `held` while the
  // stream may still deliver that time's sound (OwedSilence::hold).
  void fill(std::size_t frames, bool held = false) noexcept;
  // Whether fill() put silence in since the stream last delivered samples.
  bool filled() const noexcept { return filled_; }
  // Before a new stream's first samples, captured `frames_ago` frames' time before now:
  // silence up to where they were captured, so that the track stays on the recording's
  // clock. Where the track already holds that time (silence put in while no stream
  // delivered), as many of them are left out instead (leave_out).
  void align(std::uint64_t frames_ago) noexcept;
  // The recording ends: the silence the track owes goes into the ring as the mixer makes
  // room (OwedSilence::finish).
  void finish() noexcept;
  // Where a stream goes on after a pause in its data (resumed_after).
  void go_on(const Resumption& place) noexcept {
    push_silence(place.silence);
    leave_out(place.overlap, resumed_behind_frames(rate_));
    later_.set(place.kept, place.later);
    push_silence(later_.passed(0));
  }

  std::uint32_t channels() const { return channels_; }
  // For the frames of the next stream, which may have another layout.
  void set_channels(std::uint32_t channels) noexcept { channels_ = std::max<std::uint32_t>(channels, 1); }
  // Mono samples put into the track so far, those the ring dropped included.
  std::uint64_t total() const noexcept { return total_; }
  // When samples (not silence) last came; the writer's creation before the first.
  std::chrono::steady_clock::time_point last_data() const noexcept { return last_data_; }

 private:
  void push_mono(const float* mono, std::size_t count) noexcept;
  // The next `frames` frames delivered are for time the track holds: held silence for that
  // time gives way to them, all of it where they come within `near` frames of all of it
  // (OwedSilence::give_way), and the rest of them are left out.
  void leave_out(std::uint64_t frames, std::uint64_t near) noexcept;
  // Of `frames` frames delivered at `now`, how many of the oldest to leave out.
  std::size_t past_clock(std::size_t frames, std::chrono::steady_clock::time_point now) const noexcept;

  std::shared_ptr<runtime::SampleRing> ring_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  std::uint32_t channels_;
  std::vector<float> block_;  // kBlockFrames mono samples
  std::optional<CaptureEpoch> epoch_;  // none: off the clock, everything is kept
  std::uint32_t rate_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t owed_ = 0;  // frames still to leave out (leave_out)
  bool filled_ = false;
  OwedSilence silence_;
  LaterGap later_;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();
};

}  // namespace orvane::capture
