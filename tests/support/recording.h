// A recording as the program makes one, for tests against a sound server: the capture
// start and the mixer thread writing both 16 kHz tracks into a folder, and, at the end,
// the two tracks read back.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/mixer.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/bounded.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace orvane::test {

struct RecordedTracks {
  std::vector<float> mic;
  std::vector<float> sys;
};

class TestRecording {
 public:
  // Starts capture and the mixer, with files mic.wav and sys.wav in `dir`.
  static std::expected<std::unique_ptr<TestRecording>, std::string> start(const std::filesystem::path& dir) {
    std::unique_ptr<TestRecording> r(new TestRecording(dir));
    auto pipeline = capture::start_capture(*r->errors_tx_);
    if (!pipeline) return std::unexpected(pipeline.error());
    r->pipeline_ = std::move(*pipeline);
    auto files = capture::open_recording_files(r->mic_wav_, r->sys_wav_);
    if (!files) return std::unexpected(files.error());
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    r->stop_ = std::make_unique<runtime::OneshotSender<std::monostate>>(std::move(stop_tx));
    auto [levels_tx, levels_rx] = runtime::watch(capture::AudioLevels{});
    r->pauses_ = std::make_shared<capture::PauseTimeline>(r->pipeline_.epoch);
    r->mixer_ = std::thread([p = &r->pipeline_, levels = std::move(levels_tx), files = std::move(*files),
                             stop = std::move(stop_rx), pause = capture::MixerPause(r->paused_, r->pauses_)]() mutable {
      runtime::SystemClock clock;
      capture::run_mixer(p->sys_consumer, p->mic_consumer, p->mic_sample_rate, p->sys_sample_rate,
                         std::move(levels), std::move(files), std::move(stop), std::move(pause), clock);
    });
    return r;
  }

  ~TestRecording() { (void)stop(); }

  // Where both tracks start.
  capture::CaptureEpoch epoch() const { return pipeline_.epoch; }

  // Pauses the recording, or lets it go on, as the meeting's pause does; when.
  std::chrono::steady_clock::time_point pause(bool paused) {
    const auto now = std::chrono::steady_clock::now();
    paused_->store(paused);
    pauses_->mark(paused, now);
    return now;
  }

  // The capture error channel's receiving end.
  runtime::BoundedReceiver<capture::CaptureErrorMsg>& errors() { return *errors_rx_; }

  // Stops capture as a meeting stop does (system audio, microphone, then the mixer) and
  // reads both files.
  std::expected<RecordedTracks, std::string> stop() {
    if (!stop_) return std::unexpected(std::string("not running"));
    pipeline_.loopback.reset();
    pipeline_.mic_stream.reset();
    (void)stop_->send(std::monostate{});
    stop_.reset();
    if (mixer_.joinable()) mixer_.join();
    auto mic = capture::read_wav(mic_wav_);
    if (!mic) return std::unexpected("mic: " + mic.error());
    auto sys = capture::read_wav(sys_wav_);
    if (!sys) return std::unexpected("sys: " + sys.error());
    return RecordedTracks{std::move(mic->samples), std::move(sys->samples)};
  }

 private:
  explicit TestRecording(const std::filesystem::path& dir)
      : mic_wav_(dir / "mic.wav"), sys_wav_(dir / "sys.wav") {
    auto [tx, rx] = runtime::bounded<capture::CaptureErrorMsg>(8);
    errors_tx_.emplace(std::move(tx));
    errors_rx_.emplace(std::move(rx));
  }

  std::filesystem::path mic_wav_, sys_wav_;
  std::optional<runtime::BoundedSender<capture::CaptureErrorMsg>> errors_tx_;
  std::optional<runtime::BoundedReceiver<capture::CaptureErrorMsg>> errors_rx_;
  capture::CapturePipeline pipeline_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<capture::PauseTimeline> pauses_;
  std::unique_ptr<runtime::OneshotSender<std::monostate>> stop_;
  std::thread mixer_;
};

}  // namespace orvane::test
