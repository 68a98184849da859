#include "capture/mic.h"

#include <pthread.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/sample.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "capture/loopback.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_stream.h"
#include "util/log.h"

namespace orvane::capture {

namespace pulse = platform;

void average_channels(const float* interleaved, std::size_t frames, std::uint32_t channels,
                      float* out) noexcept {
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = interleaved + i * channels;
    float sum = -0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[i] = sum / divisor;
  }
}

MonoRingWriter::MonoRingWriter(std::shared_ptr<runtime::SampleRing> ring,
                               std::shared_ptr<std::atomic<std::uint64_t>> lost, std::uint32_t channels)
    : ring_(std::move(ring)), lost_(std::move(lost)), channels_(std::max<std::uint32_t>(channels, 1)),
      block_(kBlockFrames, 0.0f) {}

MonoRingWriter::MonoRingWriter(std::shared_ptr<runtime::SampleRing> ring,
                               std::shared_ptr<std::atomic<std::uint64_t>> lost, std::uint32_t channels,
                               CaptureEpoch epoch, std::uint32_t rate)
    : MonoRingWriter(std::move(ring), std::move(lost), channels) {
  epoch_ = epoch;
  rate_ = rate;
}

std::size_t MonoRingWriter::past_clock(std::size_t frames, std::chrono::steady_clock::time_point now) const noexcept {
  return epoch_ ? frames_past_clock(now - *epoch_, rate_, total_, frames) : 0;
}

void MonoRingWriter::push_mono(const float* mono, std::size_t count) noexcept {
  // Sound never goes before silence that still waits for room (can_take keeps it out):
  // it is dropped and counted, and the track keeps its length.
  if (!silence_.empty()) {
    lost_->fetch_add(count, std::memory_order_relaxed);
    total_ += count;
    return;
  }
  const std::size_t pushed = ring_->push(std::span<const float>(mono, count));
  if (pushed < count) lost_->fetch_add(count - pushed, std::memory_order_relaxed);
  total_ += count;
}

void MonoRingWriter::push_interleaved(const float* samples, std::size_t count) noexcept {
  std::size_t frames = count / channels_;
  if (frames == 0) return;
  last_data_ = std::chrono::steady_clock::now();
  filled_ = false;
  // What the stream delivers now follows the held silence: it stays, and goes in first.
  silence_.release();
  (void)silence_.flush(*ring_);
  const std::size_t stale = epoch_ ? frames_to_leave_out(owed_, last_data_ - *epoch_, rate_, total_, frames) : 0;
  samples += stale * channels_;
  frames -= stale;
  const std::size_t delivered = frames;
  if (channels_ == 1) {
    push_mono(samples, frames);
    frames = 0;
  }
  while (frames > 0) {
    const std::size_t n = std::min(frames, block_.size());
    average_channels(samples, n, channels_, block_.data());
    push_mono(block_.data(), n);
    samples += n * channels_;
    frames -= n;
  }
  push_silence(later_.passed(delivered));
}

void MonoRingWriter::push_silence(std::size_t frames) noexcept {
  frames -= past_clock(frames, std::chrono::steady_clock::now());
  total_ += frames;
  silence_.add(frames);
  (void)silence_.flush(*ring_);
}

void MonoRingWriter::fill(std::size_t frames, bool held) noexcept {
  if (!held) {
    push_silence(frames);
  } else {
    frames -= past_clock(frames, std::chrono::steady_clock::now());
    total_ += frames;
    silence_.hold(frames, static_cast<std::uint64_t>(rate_) * kHeldSilenceLimit.count());
  }
  filled_ = filled_ || frames > 0;
}

void MonoRingWriter::align(std::uint64_t frames_ago) noexcept {
  if (!epoch_) return;
  const auto elapsed = std::chrono::steady_clock::now() - *epoch_;
  push_silence(leading_silence_frames(elapsed, rate_, frames_ago, total_));
  // A new stream follows nothing it delivered before: silence held while the one before
  // was lost stands for time it did not capture, and gives way only to what it covers.
  leave_out(leading_overlap_frames(elapsed, rate_, frames_ago, total_), 0);
}

void MonoRingWriter::leave_out(std::uint64_t frames, std::uint64_t near) noexcept {
  owed_ = silence_.give_way(frames, near, total_);
}

void MonoRingWriter::finish() noexcept { (void)silence_.finish(*ring_, kFinishWait); }

bool MonoRingWriter::can_take(std::size_t frames) noexcept {
  (void)silence_.flush(*ring_);
  return silence_.lets_in(*ring_, frames);
}

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kFragment = std::chrono::milliseconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// While the microphone is lost, how often the server is asked for it again, and how long
// each question may take.
constexpr auto kReopenEvery = std::chrono::milliseconds(500);
constexpr auto kReopenTimeout = std::chrono::seconds(1);

constexpr std::string_view kNoDevice = "No default microphone input device found";

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// One stream's receiver: samples to the track's writer, failures to the log and the
// error channel.
class MicReceiver final : public pulse::RecordReceiver {
 public:
  MicReceiver(MonoRingWriter& writer, CaptureErrorSender& errors, CaptureEpoch epoch, std::uint32_t rate)
      : writer_(writer), errors_(errors), epoch_(epoch), rate_(rate) {}

  // The first data of a source that was suspended, or of an idle sink's monitor, may come
  // a second or more after the stream started; the track still starts at the epoch, and
  // a stream opened after a loss goes on where the clock is.
  void on_first_data(std::uint64_t frames_ago) noexcept override { writer_.align(frames_ago); }

  // After a pause in the data, the stream goes on where resumed_after says.
  void on_resumed(const pulse::ResumedTiming& timing) noexcept override {
    const auto now = std::chrono::steady_clock::now();
    writer_.go_on(resumed_after(timing.quiet, writer_.filled(), now - epoch_, rate_, timing.frames_ago,
                                timing.full, writer_.total(), timing.fresh));
  }

  void on_skipped(std::uint64_t frames) noexcept override { writer_.push_silence(frames); }

  bool can_take(std::size_t bytes) noexcept override {
    return writer_.can_take(bytes / (sizeof(float) * writer_.channels()));
  }

  void on_samples(const float* samples, std::size_t bytes) noexcept override {
    if (!samples) {
      writer_.push_silence(bytes / (sizeof(float) * writer_.channels()));
      return;
    }
    writer_.push_interleaved(samples, bytes / sizeof(float));
  }

  void on_ended(std::string_view why) override {
    util::log_line("[pulse mic f32 error] " + std::string(why));
    // Never waits: with the channel full or closed the message is dropped.
    errors_.try_send(MicDisconnected{std::string(why)});
  }

 private:
  MonoRingWriter& writer_;
  CaptureErrorSender& errors_;
  CaptureEpoch epoch_;
  std::uint32_t rate_;
};

// Asks `conn` to tell of a new default source; without that the track stays on the
// source it has.
void watch_default_source(pulse::PulseConnection& conn, pulse::Deadline deadline) {
  if (auto done = conn.watch_server(deadline); !done) {
    util::log_line("[mic] cannot watch for a new default microphone: " + done.error());
  }
}

// The running microphone: its own connection and a thread that runs its loop. It follows
// the server's default source: when the user picks another input (a headset plugged in),
// the stream of the one turned away from is closed at once and the track goes on from the
// new one on the recording's clock, the time between them silence. When the stream ends
// (its source went away), the connection fails or the default cannot be recorded (a
// playback monitor, say), the track is filled with silence and the default source is
// opened again as soon as it is a microphone, on a new connection when the old one is
// gone; the loss is told once and the return after it. Dropping it stops the thread
// first, then closes the stream and the connection.
class MicStream final : public CaptureStream {
 public:
  MicStream(std::unique_ptr<pulse::PulseConnection> conn, MonoRingWriter writer, CaptureErrorSender errors,
            CaptureEpoch epoch, std::uint32_t rate)
      : conn_(std::move(conn)), writer_(std::move(writer)), errors_(std::move(errors)), epoch_(epoch), rate_(rate) {}

  // Opens `source` with its own channels at the track's rate.
  std::expected<void, std::string> open(const pulse::PulseDeviceInfo& source, pulse::Deadline deadline) {
    close();
    writer_.set_channels(source.channels);
    receiver_ = std::make_unique<MicReceiver>(writer_, errors_, epoch_, rate_);
    pulse::RecordSpec spec;
    spec.source = source.name;
    spec.rate = rate_;
    spec.channels = source.channels;
    spec.fragment = kFragment;
    spec.stream_name = "Microphone";
    spec.resync_after = kResyncAfter;
    auto stream = pulse::PulseRecordStream::open(*conn_, spec, *receiver_, deadline);
    if (!stream) return std::unexpected("Failed to build f32 mic input stream: " + stream.error());
    if (const auto format = (*stream)->format(); format != pa_sample_format_to_string(PA_SAMPLE_FLOAT32NE)) {
      return std::unexpected("Unsupported microphone sample format: " + upper(format));
    }
    stream_ = std::move(*stream);
    source_name_ = source.name;
    return {};
  }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "orvane-mic");
      while (!stop.stop_requested()) {
        if (!conn_ || !conn_->run_once(kPollInterval)) std::this_thread::sleep_for(kPollInterval);
        fill_to_clock();
        // The receiver told of a stream that failed (on_ended).
        if (stream_ && (stream_->ended() || !conn_->alive())) loss_told_ = true;
        if (conn_ && conn_->alive() && conn_->take_server_change()) default_may_differ_ = true;
        if (default_may_differ_) default_changed();
        if (lost()) follow();
      }
    });
  }

  ~MicStream() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    writer_.finish();
    close();
    conn_.reset();
  }

 private:
  bool lost() const { return !stream_ || stream_->ended() || !conn_ || !conn_->alive(); }

  // The stream goes before its receiver.
  void close() {
    stream_.reset();
    receiver_.reset();
    source_name_.clear();
  }

  // The silence the clock asks for while nothing comes: the microphone is lost, or its
  // stream is open and delivers nothing (a suspended source, a server that stopped). What
  // has come in meanwhile (the thread may have waited long to run) goes first.
  void fill_to_clock() {
    const auto rule = [&] { return gap_fill_rule(lost() ? nullptr : stream_.get()); };
    const auto missing = [&](const std::optional<GapFill>& fill) {
      const auto now = std::chrono::steady_clock::now();
      return fill ? gap_fill_samples(now - epoch_, rate_, writer_.total(), now - writer_.last_data(), fill->quiet) : 0;
    };
    if (missing(rule()) == 0) return;
    if (!lost()) (void)conn_->run_once(std::chrono::microseconds(0));
    for (auto fill = rule(); const auto n = missing(fill); fill = rule()) writer_.fill(n, fill->held);
  }

  // The server's settings changed. Another default source: what the stream delivers from
  // now on was captured after the user turned away from its source, so it is closed here,
  // and follow() opens the new default in this pass. While the microphone is lost, the
  // change may have brought one back: it is asked for at once.
  void default_changed() {
    if (!lost()) {
      auto server = conn_->server_info(std::chrono::steady_clock::now() + kReopenTimeout);
      if (!server) return;  // asked again in the next pass; a failed connection is a loss
      if (stream_->ended()) {
        // Its source went away, and the server named a new default: the receiver told of it.
        loss_told_ = true;
      } else if (server->default_source == source_name_) {
        default_may_differ_ = false;
        return;
      } else {
        util::log_line("[mic] the default microphone is no longer " + source_name_ + " but " +
                       (server->default_source.empty() ? std::string("none") : server->default_source));
        close();
      }
    }
    default_may_differ_ = false;
    last_try_.reset();
  }

  // One pass while the microphone is lost: now and then, another try at the default
  // source.
  void follow() {
    const auto now = std::chrono::steady_clock::now();
    if (last_try_ && now - *last_try_ < kReopenEvery) return;
    last_try_ = now;
    if (auto reopened = reopen(now + kReopenTimeout); !reopened) {
      if (reopened.error() != last_failure_) {
        util::log_line("[mic] cannot record the microphone yet: " + reopened.error());
      }
      last_failure_ = reopened.error();
      // Never waits, as the receiver's own message of a loss.
      if (!std::exchange(loss_told_, true)) errors_.try_send(MicDisconnected{reopened.error()});
      return;
    }
    last_try_.reset();
    last_failure_.clear();
    if (std::exchange(loss_told_, false)) errors_.try_send(RecordingAgain{CaptureTrack::mic});
  }

  std::expected<void, std::string> reopen(pulse::Deadline deadline) {
    if (!conn_ || !conn_->alive()) {
      close();
      conn_.reset();
      auto conn = pulse::PulseConnection::connect("Orvane", deadline);
      if (!conn) return std::unexpected(conn.error());
      conn_ = std::move(*conn);
      watch_default_source(*conn_, deadline);
    }
    auto server = conn_->server_info(deadline);
    if (!server) return std::unexpected(server.error());
    if (server->default_source.empty()) return std::unexpected(std::string(kNoDevice));
    auto source = conn_->source_info(server->default_source, deadline);
    if (!source) return std::unexpected(source.error());
    if (source->monitor_of) return std::unexpected(std::string(kNoDevice));
    if (auto problem = capture_layout_problem(rate_, source->channels)) return std::unexpected(*problem);
    if (auto opened = open(*source, deadline); !opened) return opened;
    util::log_line("[mic] recording the default microphone " + source->name + (loss_told_ ? " again (" : " (") +
                   std::to_string(source->channels) + " ch at " + std::to_string(rate_) + " Hz)");
    return {};
  }

  std::unique_ptr<pulse::PulseConnection> conn_;
  MonoRingWriter writer_;
  CaptureErrorSender errors_;
  CaptureEpoch epoch_;
  std::uint32_t rate_;
  // Declared after what they use: the stream goes before its receiver, both before the
  // connection.
  std::unique_ptr<MicReceiver> receiver_;
  std::unique_ptr<pulse::PulseRecordStream> stream_;
  std::string source_name_;  // the source stream_ records
  // The server told of a change of its settings that is still to be looked at.
  bool default_may_differ_ = false;
  // The loss was told (MicDisconnected) and its end is still to be told.
  bool loss_told_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_try_;
  std::string last_failure_;
  std::jthread thread_;
};

}  // namespace

std::expected<MicCapture, std::string> build_mic_stream(CaptureErrorSender errors) {
  return build_mic_stream(std::move(errors), std::chrono::steady_clock::now());
}

std::expected<MicCapture, std::string> build_mic_stream(CaptureErrorSender errors, CaptureEpoch epoch) {
  const auto deadline = std::chrono::steady_clock::now() + kOpenTimeout;
  const std::string config_failed = "Failed to get default mic input config: ";

  auto conn = pulse::PulseConnection::connect("Orvane", deadline);
  if (!conn) return std::unexpected(config_failed + conn.error());
  // Watched before the default is asked for, so that no change after it goes unseen.
  watch_default_source(**conn, deadline);
  auto server = (*conn)->server_info(deadline);
  if (!server) return std::unexpected(config_failed + server.error());
  if (server->default_source.empty()) return std::unexpected(std::string(kNoDevice));
  auto source = (*conn)->source_info(server->default_source, deadline);
  if (!source) {
    // The default named a source that is gone by now.
    if (source.error() == pa_strerror(PA_ERR_NOENTITY)) return std::unexpected(std::string(kNoDevice));
    return std::unexpected(config_failed + source.error());
  }
  // With no microphone at all the server makes a playback monitor the default source;
  // recording it would put the other side's voices on the microphone track.
  if (source->monitor_of) return std::unexpected(std::string(kNoDevice));
  if (auto problem = capture_layout_problem(source->rate, source->channels)) {
    return std::unexpected(config_failed + *problem);
  }

  auto ring = std::make_shared<runtime::SampleRing>(static_cast<std::size_t>(source->rate) * 60);
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto mic = std::make_unique<MicStream>(std::move(*conn),
                                         MonoRingWriter(ring, lost, source->channels, epoch, source->rate),
                                         std::move(errors), epoch, source->rate);
  if (auto opened = mic->open(*source, deadline); !opened) return std::unexpected(opened.error());
  try {
    mic->start();
  } catch (const std::system_error& e) {
    return std::unexpected("Failed to start mic stream: " + std::string(e.what()));
  }
  return MicCapture{std::move(mic), std::move(ring), source->rate, std::move(lost)};
}

}  // namespace orvane::capture
