#include "capture/loopback.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/loopback_track.h"
#include "capture/mic.h"
#include "capture/mic_sessions.h"
#include "capture/process_tree.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_stream.h"
#include "runtime/oneshot.h"
#include "runtime/spsc_ring.h"
#include "util/log.h"
#include "util/time.h"

namespace orvane::capture {

namespace pulse = platform;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 5s;
constexpr auto kPass = 10ms;
constexpr auto kStatsEvery = 10s;
// How long the server may go on naming a removed sink as the default before the loss is
// reported with the error of that sink.
constexpr auto kVanishedSinkWait = 2s;
// While the connection to the server is lost, how often a new one is tried, and how long
// each try may take.
constexpr auto kReconnectEvery = 500ms;
constexpr auto kReconnectTimeout = 1s;

struct Ready {
  std::shared_ptr<runtime::SampleRing> ring;
  std::uint32_t rate = 0;
};
using ReadyMessage = std::expected<Ready, std::string>;

struct ThreadStart {
  runtime::OneshotSender<ReadyMessage> ready;
  std::optional<std::uint32_t> target;
  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<CaptureErrorSender> errors;
  CaptureEpoch epoch;
};


// The playback device's monitor: every delivery is one packet, averaged to mono.
class DeviceCapture final : public pulse::RecordReceiver {
 public:
  DeviceCapture(TrackWriter& writer, std::uint32_t channels)
      : writer_(writer), channels_(channels), mono_(kMonoBlock, 0.0f) {}

  void on_first_data(std::uint64_t frames_ago) noexcept override { writer_.align(frames_ago); }
  void on_resumed(const pulse::ResumedTiming& timing) noexcept override { writer_.resume(timing); }
  void on_skipped(std::uint64_t frames) noexcept override { writer_.push_silence(frames); }
  bool can_take(std::size_t bytes) noexcept override {
    return writer_.can_take(bytes / (sizeof(float) * channels_));
  }

  void on_samples(const float* samples, std::size_t bytes) noexcept override {
    writer_.count_packet();
    std::size_t frames = bytes / (sizeof(float) * channels_);
    const std::size_t stale = writer_.admit(frames);
    frames -= stale;
    const std::size_t delivered = frames;
    if (!samples) {
      writer_.push_silence(frames);
      frames = 0;
    } else {
      samples += stale * channels_;
    }
    while (frames > 0) {
      const std::size_t n = std::min(frames, mono_.size());
      average_channels(samples, n, channels_, mono_.data());
      writer_.push(mono_.data(), n);
      samples += n * channels_;
      frames -= n;
    }
    writer_.delivered(delivered);
  }

  void on_ended(std::string_view why) override {
    util::log_line("[loopback] capture of the playback device ended: " + std::string(why));
  }

  std::unique_ptr<pulse::PulseRecordStream> stream;

 private:
  TrackWriter& writer_;
  std::uint32_t channels_;
  std::vector<float> mono_;
};


// The monitor of the default sink, found through the server's and the sink's info (never
// through a name the server resolves by itself, which sound servers read differently).
//
// It follows the default: when the server names another default sink (a headset plugged
// in, another output chosen) or the monitor stream ends (its sink went away), capture
// moves to the monitor of the sink that is the default then. The track keeps its rate; the
// server converts the new sink's sound to it. A default that cannot be recorded is
// reported once on the capture error channel, and tried again at the server's next change.
// When the connection fails (the server ended or restarted), the loss is reported the same
// way and capture goes on through the next connection; the page is told when the track
// is recorded again.
class DeviceLoopback {
 public:
  DeviceLoopback(TrackWriter& writer, std::optional<CaptureErrorSender> errors)
      : writer_(writer), errors_(std::move(errors)) {}

  // Opens the monitor of the current default sink; the track's rate is that sink's rate.
  std::expected<void, std::string> open(pulse::PulseConnection& conn, pulse::Deadline deadline) {
    conn_ = &conn;
    auto server = conn.server_info(deadline);
    if (!server) return std::unexpected("default playback device: " + server.error());
    if (server->default_sink.empty()) return std::unexpected(std::string("default playback device: none is set"));
    auto sink = conn.sink_info(server->default_sink, deadline);
    if (!sink) return std::unexpected("default playback device: " + sink.error());
    if (sink->monitor_source.empty()) {
      return std::unexpected(std::string("audio client: the playback device has no monitor"));
    }
    if (auto problem = capture_layout_problem(sink->rate, sink->channels)) {
      return std::unexpected("mix format: " + *problem);
    }
    ring_ = std::make_shared<runtime::SampleRing>(static_cast<std::size_t>(sink->rate) * 60);
    writer_.attach(ring_, sink->rate);
    auto capture = record(*sink, deadline);
    if (!capture) return std::unexpected("loopback init: " + capture.error());
    capture_ = std::move(*capture);
    sink_name_ = sink->name;
    channels_ = sink->channels;
    subscribe(deadline);
    return {};
  }

  // The connection failed: the loss is reported (once) and the stream, which went with the
  // connection, is closed. Called before that connection is closed.
  void connection_lost() {
    if (!lost_reported_) lost("", "the sound server does not answer: " + conn_->last_error());
    capture_.reset();
    sink_name_.clear();
    changed_ = false;
  }

  // Goes on through `conn`, a new connection, from the monitor of its default sink, at
  // the track's rate.
  void resume(pulse::PulseConnection& conn, pulse::Deadline deadline) {
    conn_ = &conn;
    subscribe(deadline);
    follow(true, deadline);
  }

  std::shared_ptr<runtime::SampleRing> ring() const { return ring_; }
  std::uint32_t channels() const { return channels_; }
  // The monitor stream being recorded; none while there is none.
  const pulse::PulseRecordStream* stream() const { return capture_ ? capture_->stream.get() : nullptr; }

  // Once per polling pass, outside the server's callbacks.
  void pass(pulse::Deadline deadline) {
    changed_ = conn_->take_server_change() || changed_;
    const bool ended = !capture_ || capture_->stream->ended();
    if (!changed_ && !(ended && !lost_reported_)) return;
    changed_ = false;
    follow(ended, deadline);
  }

 private:
  void subscribe(pulse::Deadline deadline) {
    if (auto done = conn_->watch_server(deadline); !done) {
      util::log_line("[loopback] cannot watch for a new default playback device: " + done.error());
    }
  }

  std::expected<std::unique_ptr<DeviceCapture>, std::string> record(const pulse::PulseDeviceInfo& sink,
                                                                    pulse::Deadline deadline) {
    auto capture = std::make_unique<DeviceCapture>(writer_, sink.channels);
    pulse::RecordSpec spec;
    spec.source = sink.monitor_source;
    spec.rate = writer_.rate();
    spec.channels = sink.channels;
    spec.fragment = kFragment;
    spec.stream_name = "System audio";
    spec.resync_after = kResyncAfter;
    auto stream = pulse::PulseRecordStream::open(*conn_, spec, *capture, deadline);
    if (!stream) return std::unexpected(stream.error());
    capture->stream = std::move(*stream);
    return capture;
  }

  void follow(bool ended, pulse::Deadline deadline) {
    auto server = conn_->server_info(deadline);
    if (!server) return lost("", "the sound server does not answer: " + server.error());
    const std::string name = server->default_sink;
    if (name == sink_name_ && !ended) return;  // another change of the server's settings
    if (name.empty()) return lost(name, "no playback device is left");
    auto sink = conn_->sink_info(name, deadline);
    if (!sink) return wait_for_next_default(name, sink.error());
    if (sink->monitor_source.empty()) return lost(sink->name, "the playback device has no monitor");
    if (auto problem = capture_layout_problem(writer_.rate(), sink->channels)) return lost(sink->name, *problem);
    auto capture = record(*sink, deadline);
    if (!capture) {
      // The sink may have gone between the two questions.
      if (!conn_->sink_info(name, deadline)) return wait_for_next_default(name, capture.error());
      return lost(sink->name, capture.error());
    }
    vanished_since_.reset();
    capture_ = std::move(*capture);  // the old sink's stream is closed here
    sink_name_ = sink->name;
    channels_ = sink->channels;
    util::log_line("[loopback] default playback device is now " + sink_name_ + ": capturing " +
                   sink->monitor_source + " (" + std::to_string(sink->rate) + " Hz, " +
                   std::to_string(sink->channels) + " ch) at " + std::to_string(writer_.rate()) + " Hz");
    if (std::exchange(lost_reported_, false) && errors_) errors_->try_send(RecordingAgain{CaptureTrack::system});
  }

  // The server named a sink that has gone (its module unloaded, say). It names the next
  // default, or none, soon after, and may go on naming the removed one until then: the
  // following passes ask again, for a bounded time, before the loss is reported with
  // `why`, rather than report a device that is gone.
  void wait_for_next_default(const std::string& name, const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    if (!vanished_since_) vanished_since_ = now;
    if (now - *vanished_since_ >= kVanishedSinkWait) return lost(name, why);
    changed_ = true;  // asked again on the next pass
  }

  // The default could not be recorded: said once until a device is recorded again.
  void lost(const std::string& name, const std::string& why) {
    vanished_since_.reset();
    util::log_line("[loopback] cannot capture the default playback device" + (name.empty() ? "" : " " + name) +
                   ": " + why);
    if (lost_reported_) return;
    lost_reported_ = true;
    if (errors_) errors_->try_send(SystemAudioLost{why});
  }

  pulse::PulseConnection* conn_ = nullptr;
  TrackWriter& writer_;
  std::optional<CaptureErrorSender> errors_;
  std::shared_ptr<runtime::SampleRing> ring_;
  std::unique_ptr<DeviceCapture> capture_;
  std::string sink_name_;
  std::uint32_t channels_ = 0;
  bool changed_ = false;
  bool lost_reported_ = false;
  // Since when the server has named a default sink that no longer exists.
  std::optional<std::chrono::steady_clock::time_point> vanished_since_;
};

// What records the system track, on the connection it owns. When the connection fails
// the track's source is taken down and set up again on a new connection, tried every
// kReconnectEvery: the call application's process tree again when it was recorded and can
// be, else the default sink's monitor. The track's ring and rate stay.
class SystemTrackSource {
 public:
  SystemTrackSource(ThreadStart& start, TrackWriter& writer)
      : target_(start.target), sck_lost_(start.sck_lost), errors_(std::move(start.errors)), writer_(writer) {}

  // Sets the source up for the first time; the ring and its rate, or why it cannot record.
  ReadyMessage open(pulse::Deadline deadline) {
    auto conn = pulse::PulseConnection::connect("Orvane", deadline);
    if (!conn) return std::unexpected("device enumerator: " + conn.error());
    conn_ = std::move(*conn);
    std::shared_ptr<runtime::SampleRing> ring;
    if (target_) {
      ring = std::make_shared<runtime::SampleRing>(static_cast<std::size_t>(kProcessRate) * 60);
      writer_.attach(ring, kProcessRate);
      if (!open_process(deadline)) ring.reset();
    }
    if (!process_) {
      device_ = std::make_unique<DeviceLoopback>(writer_, errors_);
      if (auto opened = device_->open(*conn_, deadline); !opened) return std::unexpected(opened.error());
      ring = device_->ring();
    }
    const std::uint32_t channels = process_ ? kProcessChannels : device_->channels();
    util::log_line("[loopback] capturing " + std::string(process_ ? "call process" : "default playback device") +
                   " at " + std::to_string(writer_.rate()) + " Hz, " + std::to_string(channels) + " ch");
    return Ready{ring, writer_.rate()};
  }

  // One polling pass: runs the connection's loop and the source's work, or, with the
  // connection lost, tries a new one now and then.
  void pass() {
    if (conn_ && conn_->alive()) {
      if (!conn_->run_once(kPass)) std::this_thread::sleep_for(kPass);
      if (process_) process_->pass(std::chrono::steady_clock::now() + 1s);
      if (device_) device_->pass(std::chrono::steady_clock::now() + 1s);
      if (conn_->alive()) return;
      util::log_line("[loopback] the connection to the sound server failed: " + conn_->last_error());
      // The streams go before their connection.
      process_.reset();
      if (device_) device_->connection_lost();
      conn_.reset();
    } else {
      std::this_thread::sleep_for(kPass);
    }
    reconnect();
  }

  // The one stream the track is recorded from; none while there is none, or while a
  // process tree is recorded (its streams come and go with its playback).
  const pulse::PulseRecordStream* stream() const { return device_ ? device_->stream() : nullptr; }

  // Takes in what the server has sent, without waiting.
  void take_pending() {
    if (!conn_ || !conn_->alive()) return;
    (void)conn_->run_once(std::chrono::microseconds(0));
    if (process_) process_->pass(std::chrono::steady_clock::now() + 1s);
  }

 private:
  bool open_process(pulse::Deadline deadline) {
    process_ = std::make_unique<ProcessCapture>(*conn_, *target_, writer_, sck_lost_);
    if (auto opened = process_->open(deadline); !opened) {
      util::log_line("[loopback] process loopback of pid " + std::to_string(*target_) + " failed (" +
                     opened.error() + "); using the device loopback");
      process_.reset();
      return false;
    }
    return true;
  }

  void reconnect() {
    const auto now = std::chrono::steady_clock::now();
    if (last_try_ && now - *last_try_ < kReconnectEvery) return;
    last_try_ = now;
    const auto deadline = now + kReconnectTimeout;
    auto conn = pulse::PulseConnection::connect("Orvane", deadline);
    if (!conn) {
      if (conn.error() != last_failure_) util::log_line("[loopback] cannot reach the sound server yet: " + conn.error());
      last_failure_ = conn.error();
      return;
    }
    conn_ = std::move(*conn);
    last_try_.reset();
    last_failure_.clear();
    util::log_line("[loopback] connected to the sound server again");
    if (target_ && !device_ && open_process(deadline)) return;
    if (!device_) device_ = std::make_unique<DeviceLoopback>(writer_, errors_);
    device_->resume(*conn_, deadline);
  }

  std::optional<std::uint32_t> target_;
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost_;
  std::optional<CaptureErrorSender> errors_;
  TrackWriter& writer_;
  std::unique_ptr<pulse::PulseConnection> conn_;
  // Declared after the connection, so that they go first.
  std::unique_ptr<ProcessCapture> process_;
  std::unique_ptr<DeviceLoopback> device_;
  std::optional<std::chrono::steady_clock::time_point> last_try_;
  std::string last_failure_;
};

void loopback_thread_main(ThreadStart start) {
  pthread_setname_np(pthread_self(), "pulse-loopback");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  TrackWriter writer(start.last_buffer_ms, start.sck_lost, start.epoch);
  SystemTrackSource source(start, writer);
  auto ready = source.open(deadline);
  const bool opened = ready.has_value();
  if (!start.ready.send(std::move(ready)) || !opened) return;  // failed, or the start gave up waiting

  // The track runs on the recording's clock from its epoch on, not from this moment.
  const auto started = start.epoch;
  const std::uint32_t rate = writer.rate();
  auto stats_from = std::chrono::steady_clock::now();
  while (!start.stop->load(std::memory_order_relaxed)) {
    const auto now = std::chrono::steady_clock::now();
    if (now - stats_from >= kStatsEvery) {
      stats_from = now;
      const auto seconds = std::llround(std::chrono::duration<double>(now - started).count());
      util::log_line("[loopback] " + std::to_string(writer.packets()) + " packets, " +
                     std::to_string(writer.total()) + " samples pushed in " + std::to_string(seconds) + "s");
    }
    source.pass();
    // Silence for the time the stream has not delivered; what has come in meanwhile (the
    // thread may have waited long to run) goes first.
    const auto missing = [&](const std::optional<GapFill>& fill) {
      const auto now = std::chrono::steady_clock::now();
      return fill ? gap_fill_samples(now - started, rate, writer.total(), now - writer.last_data(), fill->quiet) : 0;
    };
    if (missing(gap_fill_rule(source.stream())) == 0) continue;
    source.take_pending();
    const auto fill = gap_fill_rule(source.stream());
    if (const auto n = missing(fill)) writer.fill(n, fill->held);
  }
  // The recording ends here: held silence is the track's to its end.
  writer.finish();
}

// Owns the capture thread: dropping it sets the stop flag and joins.
class LoopbackHandle final : public CaptureStream {
 public:
  LoopbackHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  ~LoopbackHandle() override {
    stop_->store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace

bool process_loopback_requested() { return std::getenv("ORVANE_PROCESS_LOOPBACK") != nullptr; }

std::optional<GapFill> gap_fill_rule(const pulse::PulseRecordStream* stream) {
  if (!stream || stream->ended() || stream->suspended()) return GapFill{kQuietBeforeGapFill};
  if (stream->holding()) return std::nullopt;
  return GapFill{kQuietOfAnOpenStream, true};
}

std::uint64_t gap_fill_samples(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                               std::uint64_t total, std::chrono::steady_clock::duration since_data,
                               std::chrono::steady_clock::duration quiet) {
  if (since_data < quiet) return 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double expected_real = seconds * static_cast<double>(rate);
  const std::uint64_t expected = expected_real > 0 ? static_cast<std::uint64_t>(expected_real) : 0;
  if (expected <= total + rate / 10) return 0;
  return std::min<std::uint64_t>(rate, expected - total);
}

std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms) {
  LoopbackOptions options;
  if (process_loopback_requested()) options.target = pick_process_loopback_target();
  return start_loopback(std::move(last_buffer_ms), std::move(options));
}

std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, CaptureErrorSender errors, CaptureEpoch epoch) {
  LoopbackOptions options;
  options.errors = std::move(errors);
  options.epoch = epoch;
  if (process_loopback_requested()) options.target = pick_process_loopback_target();
  return start_loopback(std::move(last_buffer_ms), std::move(options));
}

std::expected<LoopbackCapture, std::string> start_loopback_for(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, std::optional<std::uint32_t> target) {
  LoopbackOptions options;
  options.target = target;
  return start_loopback(std::move(last_buffer_ms), std::move(options));
}

std::expected<LoopbackCapture, std::string> start_loopback(
    std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms, LoopbackOptions options) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sck_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [ready_tx, ready_rx] = runtime::oneshot<ReadyMessage>();
  std::thread thread;
  try {
    thread = std::thread(loopback_thread_main,
                         ThreadStart{std::move(ready_tx), options.target, std::move(last_buffer_ms), sck_lost, stop,
                                     std::move(options.errors),
                                     options.epoch.value_or(std::chrono::steady_clock::now())});
  } catch (const std::system_error& e) {
    return std::unexpected("loopback thread: " + std::string(e.what()));
  }
  auto message = ready_rx.recv_for(kStartTimeout);
  if (!message) {
    stop->store(true);
    thread.detach();
    return std::unexpected(std::string("loopback capture did not start in time"));
  }
  if (!*message) {
    stop->store(true);
    thread.join();
    return std::unexpected(message->error());
  }
  return LoopbackCapture{std::make_unique<LoopbackHandle>(stop, std::move(thread)), std::move((*message)->ring),
                         (*message)->rate, std::move(sck_lost)};
}

}  // namespace orvane::capture
