#include "capture/loopback.h"

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capture/mic.h"
#include "capture/mic_sessions.h"
#include "platform/proc.h"
#include "platform/pulse_connection.h"
#include "platform/pulse_stream.h"
#include "runtime/oneshot.h"
#include "runtime/spsc_ring.h"
#include "util/log.h"
#include "util/time.h"

namespace orvane::capture {

namespace pulse = platform;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr auto kStartTimeout = 5s;
constexpr auto kPass = 10ms;
constexpr auto kStatsEvery = 10s;
constexpr auto kFragment = 20ms;
// The process capture's layout, whatever the application plays.
constexpr std::uint32_t kProcessRate = 48000;
constexpr std::uint8_t kProcessChannels = 2;
constexpr std::size_t kMonoBlock = 4096;
// A playback stream that delivered nothing for this long no longer holds back the mix.
constexpr auto kStreamIdle = 100ms;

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

// The track's end of the ring, with the counters that follow every delivery.
class TrackWriter {
 public:
  TrackWriter(std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms,
              std::shared_ptr<std::atomic<std::uint64_t>> lost, CaptureEpoch epoch)
      : last_buffer_ms_(std::move(last_buffer_ms)), lost_(std::move(lost)), zeros_(kMonoBlock, 0.0f),
        epoch_(epoch) {}

  void attach(std::shared_ptr<runtime::SampleRing> ring, std::uint32_t rate) {
    ring_ = std::move(ring);
    rate_ = rate;
  }
  void count_packet() noexcept { ++packets_; }

  // Before a stream's first samples: silence up to where they were captured, `queued`
  // frames before now, so that the track stays on the recording's clock.
  void align(std::size_t queued) noexcept {
    push_silence(leading_silence_frames(std::chrono::steady_clock::now() - epoch_, rate_, queued, total_));
  }

  // Pushes what fits; the newest samples that do not are dropped and counted.
  void push(const float* mono, std::size_t n) noexcept {
    if (n == 0) return;
    append(mono, n);
    last_data_ = std::chrono::steady_clock::now();
  }

  void push_silence(std::size_t n) noexcept {
    while (n > 0) {
      const std::size_t step = std::min(n, zeros_.size());
      append(zeros_.data(), step);
      n -= step;
    }
  }

  std::uint64_t total() const { return total_; }
  std::uint32_t rate() const { return rate_; }
  // When the stream last delivered samples (the start, before the first).
  std::chrono::steady_clock::time_point last_data() const { return last_data_; }
  std::uint64_t packets() const { return packets_; }

 private:
  std::shared_ptr<runtime::SampleRing> ring_;
  std::shared_ptr<std::atomic<std::int64_t>> last_buffer_ms_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  void append(const float* mono, std::size_t n) noexcept {
    const std::size_t pushed = ring_->push(std::span<const float>(mono, n));
    if (pushed < n) lost_->fetch_add(n - pushed, std::memory_order_relaxed);
    total_ += n;
    last_buffer_ms_->store(std::max<std::int64_t>(util::now_unix_ms(), 0), std::memory_order_relaxed);
  }

  std::vector<float> zeros_;
  CaptureEpoch epoch_;
  std::uint32_t rate_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();
};

// The playback device's monitor: every delivery is one packet, averaged to mono.
class DeviceCapture final : public pulse::RecordReceiver {
 public:
  DeviceCapture(TrackWriter& writer, std::uint32_t channels)
      : writer_(writer), channels_(channels), mono_(kMonoBlock, 0.0f) {}

  void on_first_data(std::size_t queued_bytes) noexcept override {
    writer_.align(queued_bytes / (sizeof(float) * channels_));
  }

  void on_samples(const float* samples, std::size_t bytes) noexcept override {
    writer_.count_packet();
    std::size_t frames = bytes / (sizeof(float) * channels_);
    if (!samples) {
      writer_.push_silence(frames);
      return;
    }
    while (frames > 0) {
      const std::size_t n = std::min(frames, mono_.size());
      average_channels(samples, n, channels_, mono_.data());
      writer_.push(mono_.data(), n);
      samples += n * channels_;
      frames -= n;
    }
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

// One playback stream of the captured process tree, recorded through its own monitor
// stream. Its mono samples wait here until the mix takes them.
class SinkInputCapture final : public pulse::RecordReceiver {
 public:
  SinkInputCapture(std::uint32_t sink_input, std::shared_ptr<std::atomic<std::uint64_t>> lost)
      : sink_input_(sink_input), lost_(std::move(lost)), pending_(kProcessRate, 0.0f) {}

  void on_samples(const float* samples, std::size_t bytes) noexcept override {
    last_data_ = std::chrono::steady_clock::now();
    std::size_t frames = bytes / (sizeof(float) * kProcessChannels);
    const std::size_t room = pending_.size() - count_;
    if (frames > room) {
      lost_->fetch_add(frames - room, std::memory_order_relaxed);
      frames = room;
    }
    if (!samples) {
      std::fill_n(pending_.begin() + static_cast<std::ptrdiff_t>(count_), frames, 0.0f);
    } else {
      average_channels(samples, frames, kProcessChannels, pending_.data() + count_);
    }
    count_ += frames;
  }

  void on_ended(std::string_view why) override {
    util::log_line("[loopback] capture of sink input " + std::to_string(sink_input_) + " ended: " +
                   std::string(why));
  }

  std::uint32_t sink_input() const { return sink_input_; }
  std::size_t count() const { return count_; }
  std::size_t capacity() const { return pending_.size(); }
  const float* data() const { return pending_.data(); }
  bool idle(SteadyTime now) const {
    return count_ == 0 && (stream->ended() || now - last_data_ >= kStreamIdle);
  }
  bool finished() const { return count_ == 0 && stream->ended(); }
  void consume(std::size_t n) {
    n = std::min(n, count_);
    std::memmove(pending_.data(), pending_.data() + n, (count_ - n) * sizeof(float));
    count_ -= n;
  }

  std::unique_ptr<pulse::PulseRecordStream> stream;  // first to go, before the buffers

 private:
  std::uint32_t sink_input_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  std::vector<float> pending_;
  std::size_t count_ = 0;
  SteadyTime last_data_{};
};

// Takes a stream's data and drops it.
class DiscardReceiver final : public pulse::RecordReceiver {
 public:
  void on_samples(const float*, std::size_t) noexcept override {}
  void on_ended(std::string_view) override {}
};

// Everything one process tree plays. Playback streams that appear later (a new call, a
// stream moved to another device) are picked up through the server's events.
class ProcessCapture {
 public:
  ProcessCapture(pulse::PulseConnection& conn, std::uint32_t root, TrackWriter& writer,
                 std::shared_ptr<std::atomic<std::uint64_t>> lost)
      : conn_(conn), root_(root), writer_(writer), lost_(std::move(lost)), mono_(kMonoBlock, 0.0f) {}

  ~ProcessCapture() {
    if (subscribed_) pa_context_set_subscribe_callback(conn_.context(), nullptr, nullptr);
  }

  std::expected<void, std::string> open(pulse::Deadline deadline) {
    if (!pulse::process_exists(root_)) {
      return std::unexpected("process loopback client: process " + std::to_string(root_) + " is gone");
    }
    pa_context_set_subscribe_callback(conn_.context(), &ProcessCapture::on_event, this);
    subscribed_ = true;
    if (auto done = conn_.finish(pa_context_subscribe(conn_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr),
                                 deadline);
        !done) {
      return std::unexpected("process loopback client: " + done.error());
    }
    if (auto server = conn_.server_info(deadline); server && !server->default_sink.empty()) {
      if (auto sink = conn_.sink_info(server->default_sink, deadline)) keep_pace(*sink, deadline);
    }
    auto inputs = conn_.sink_inputs(deadline);
    if (!inputs) return std::unexpected("process loopback client: " + inputs.error());
    const auto tree = pulse::process_tree(root_, pulse::list_processes());
    for (const auto& input : *inputs) {
      if (!belongs(input, tree)) {
        rejected_.insert(input.index);
        continue;
      }
      if (auto added = add(input, deadline); !added) return std::unexpected("process loopback init: " + added.error());
    }
    return {};
  }

  // Once per polling pass, outside the server's callbacks.
  void pass(pulse::Deadline deadline) {
    if (!to_check_.empty()) check_new(deadline);
    mix();
    // An ended stream goes once the mix has taken all it delivered.
    std::erase_if(captures_, [](const auto& c) { return c->finished(); });
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* user) {
    auto* self = static_cast<ProcessCapture*>(user);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->rejected_.erase(index);
      return;
    }
    self->to_check_.push_back(index);
  }

  bool captured(std::uint32_t index) const {
    return std::ranges::any_of(captures_, [&](const auto& c) { return c->sink_input() == index; });
  }

  bool belongs(const pulse::PulseStreamInfo& input, const std::unordered_set<std::uint32_t>& tree) {
    auto pid = input.pid;
    if (!pid && input.client) {
      if (auto clients = conn_.clients(std::chrono::steady_clock::now() + 1s)) {
        for (const auto& c : *clients) {
          if (c.index == *input.client) pid = c.pid;
        }
      }
    }
    return pid && tree.contains(*pid);
  }

  void check_new(pulse::Deadline deadline) {
    std::vector<std::uint32_t> indices;
    indices.swap(to_check_);
    std::optional<std::unordered_set<std::uint32_t>> tree;
    for (const auto index : indices) {
      if (captured(index) || rejected_.contains(index)) continue;
      auto input = conn_.sink_input(index, deadline);
      if (!input) continue;  // gone again already
      if (!tree) tree = pulse::process_tree(root_, pulse::list_processes());
      if (!belongs(*input, *tree)) {
        rejected_.insert(index);
        continue;
      }
      if (auto added = add(*input, deadline); !added) {
        util::log_line("[loopback] cannot capture sink input " + std::to_string(index) + ": " + added.error());
      }
    }
  }

  // A sink renders only as far ahead as its listeners allow; with none asking for low
  // latency it may render seconds of a new playback stream at once, before that stream's
  // monitor exists, and that sound would never reach the track. A short-fragment listener
  // on the sink's monitor keeps it rendering in small steps. Its data is not used.
  void keep_pace(const pulse::PulseDeviceInfo& sink, pulse::Deadline deadline) {
    if (pacers_.contains(sink.index) || sink.monitor_source.empty()) return;
    pulse::RecordSpec spec;
    spec.source = sink.monitor_source;
    spec.rate = kProcessRate;
    spec.channels = 1;
    spec.fragment = kFragment;
    spec.stream_name = "Call audio pacing";
    if (auto stream = pulse::PulseRecordStream::open(conn_, spec, discard_, deadline)) {
      pacers_.emplace(sink.index, std::move(*stream));
    }
  }

  std::expected<void, std::string> add(const pulse::PulseStreamInfo& input, pulse::Deadline deadline) {
    auto sink = conn_.sink_info(input.device, deadline);
    if (!sink) return std::unexpected(sink.error());
    keep_pace(*sink, deadline);
    auto capture = std::make_unique<SinkInputCapture>(input.index, lost_);
    pulse::RecordSpec spec;
    spec.source = sink->monitor_source;
    spec.rate = kProcessRate;
    spec.channels = kProcessChannels;
    spec.fragment = kFragment;
    spec.monitor_sink_input = input.index;
    spec.stream_name = "Call audio";
    auto stream = pulse::PulseRecordStream::open(conn_, spec, *capture, deadline);
    if (!stream) return std::unexpected(stream.error());
    capture->stream = std::move(*stream);
    util::log_line("[loopback] recording sink input " + std::to_string(input.index) + " of pid " +
                   std::to_string(input.pid.value_or(0)));
    captures_.push_back(std::move(capture));
    return {};
  }

  // Mixes what every stream has in step: as far as the stream furthest behind has come,
  // leaving out streams that have gone quiet, or everything once some stream risks
  // filling its buffer.
  void mix() {
    const auto now = std::chrono::steady_clock::now();
    std::size_t in_step = SIZE_MAX;
    std::size_t most = 0;
    bool flush = false;
    for (const auto& c : captures_) {
      most = std::max(most, c->count());
      if (!c->idle(now)) in_step = std::min(in_step, c->count());
      flush = flush || c->count() >= c->capacity() / 2;
    }
    const std::size_t n = flush || in_step == SIZE_MAX ? most : in_step;
    if (n == 0) return;
    if (!aligned_) {
      writer_.align(n);
      aligned_ = true;
    }
    writer_.count_packet();
    for (std::size_t offset = 0; offset < n; offset += mono_.size()) {
      const std::size_t step = std::min(mono_.size(), n - offset);
      std::fill_n(mono_.begin(), step, 0.0f);
      for (const auto& c : captures_) {
        const std::size_t have = c->count() > offset ? std::min(step, c->count() - offset) : 0;
        for (std::size_t i = 0; i < have; ++i) mono_[i] += c->data()[offset + i];
      }
      writer_.push(mono_.data(), step);
    }
    for (const auto& c : captures_) c->consume(n);
  }

  pulse::PulseConnection& conn_;
  std::uint32_t root_;
  TrackWriter& writer_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  std::vector<float> mono_;
  DiscardReceiver discard_;
  std::map<std::uint32_t, std::unique_ptr<pulse::PulseRecordStream>> pacers_;  // by sink
  std::vector<std::unique_ptr<SinkInputCapture>> captures_;
  std::unordered_set<std::uint32_t> rejected_;
  std::vector<std::uint32_t> to_check_;
  bool subscribed_ = false;
  bool aligned_ = false;
};

// The monitor of the default sink, found through the server's and the sink's info (never
// through a name the server resolves by itself, which sound servers read differently).
//
// It follows the default: when the server names another default sink (a headset plugged
// in, another output chosen) or the monitor stream ends (its sink went away), capture
// moves to the monitor of the sink that is the default then. The track keeps its rate; the
// server converts the new sink's sound to it. A default that cannot be recorded is
// reported once on the capture error channel, and tried again at the server's next change.
class DeviceLoopback {
 public:
  DeviceLoopback(pulse::PulseConnection& conn, TrackWriter& writer, std::optional<CaptureErrorSender> errors)
      : conn_(conn), writer_(writer), errors_(std::move(errors)) {}

  ~DeviceLoopback() {
    if (subscribed_) pa_context_set_subscribe_callback(conn_.context(), nullptr, nullptr);
  }

  // Opens the monitor of the current default sink; the track's rate is that sink's rate.
  std::expected<void, std::string> open(pulse::Deadline deadline) {
    auto server = conn_.server_info(deadline);
    if (!server) return std::unexpected("default playback device: " + server.error());
    if (server->default_sink.empty()) return std::unexpected(std::string("default playback device: none is set"));
    auto sink = conn_.sink_info(server->default_sink, deadline);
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

    pa_context_set_subscribe_callback(conn_.context(), &DeviceLoopback::on_event, this);
    subscribed_ = true;
    if (auto done = conn_.finish(pa_context_subscribe(conn_.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr),
                                 deadline);
        !done) {
      util::log_line("[loopback] cannot watch for a new default playback device: " + done.error());
    }
    return {};
  }

  std::shared_ptr<runtime::SampleRing> ring() const { return ring_; }
  std::uint32_t channels() const { return channels_; }

  // Once per polling pass, outside the server's callbacks.
  void pass(pulse::Deadline deadline) {
    const bool ended = !capture_ || capture_->stream->ended();
    if (!changed_ && !(ended && !lost_reported_)) return;
    changed_ = false;
    follow(ended, deadline);
  }

 private:
  static void on_event(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* user) {
    if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      static_cast<DeviceLoopback*>(user)->changed_ = true;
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
    auto stream = pulse::PulseRecordStream::open(conn_, spec, *capture, deadline);
    if (!stream) return std::unexpected(stream.error());
    capture->stream = std::move(*stream);
    return capture;
  }

  void follow(bool ended, pulse::Deadline deadline) {
    std::optional<pulse::PulseDeviceInfo> sink;
    std::string vanished;
    for (int question = 0;; ++question) {
      auto server = conn_.server_info(deadline);
      if (!server) return lost("", "the sound server does not answer: " + server.error());
      const std::string name = server->default_sink;
      if (name == sink_name_ && !ended) return;  // another change of the server's settings
      if (name.empty()) return lost(name, "no playback device is left");
      auto info = conn_.sink_info(name, deadline);
      if (info) {
        sink = std::move(*info);
        break;
      }
      // A sink removed just after the server named it (its module unloaded, say): the
      // server names the next default, or none, by now. Ask again while the answer
      // changes, a few times at most, rather than report a device that is gone.
      if (name == vanished || question == 2) return lost(name, info.error());
      vanished = name;
    }
    if (sink->monitor_source.empty()) return lost(sink->name, "the playback device has no monitor");
    if (auto problem = capture_layout_problem(writer_.rate(), sink->channels)) return lost(sink->name, *problem);
    auto capture = record(*sink, deadline);
    if (!capture) return lost(sink->name, capture.error());
    capture_ = std::move(*capture);  // the old sink's stream is closed here
    sink_name_ = sink->name;
    channels_ = sink->channels;
    lost_reported_ = false;
    util::log_line("[loopback] default playback device is now " + sink_name_ + ": capturing " +
                   sink->monitor_source + " (" + std::to_string(sink->rate) + " Hz, " +
                   std::to_string(sink->channels) + " ch) at " + std::to_string(writer_.rate()) + " Hz");
  }

  // The default could not be recorded: said once until a device is recorded again.
  void lost(const std::string& name, const std::string& why) {
    util::log_line("[loopback] cannot capture the default playback device" + (name.empty() ? "" : " " + name) +
                   ": " + why);
    if (lost_reported_) return;
    lost_reported_ = true;
    if (errors_) errors_->try_send(SystemAudioLost{why});
  }

  pulse::PulseConnection& conn_;
  TrackWriter& writer_;
  std::optional<CaptureErrorSender> errors_;
  std::shared_ptr<runtime::SampleRing> ring_;
  std::unique_ptr<DeviceCapture> capture_;
  std::string sink_name_;
  std::uint32_t channels_ = 0;
  bool changed_ = false;
  bool lost_reported_ = false;
  bool subscribed_ = false;
};

void loopback_thread_main(ThreadStart start) {
  pthread_setname_np(pthread_self(), "wasapi-loopback");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  TrackWriter writer(start.last_buffer_ms, start.sck_lost, start.epoch);

  auto conn = pulse::PulseConnection::connect("Orvane", deadline);
  if (!conn) {
    start.ready.send(std::unexpected("device enumerator: " + conn.error()));
    return;
  }
  // Declared after the connection, so that they go first.
  std::unique_ptr<ProcessCapture> process;
  std::unique_ptr<DeviceLoopback> device;
  std::shared_ptr<runtime::SampleRing> ring;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;

  if (start.target) {
    ring = std::make_shared<runtime::SampleRing>(static_cast<std::size_t>(kProcessRate) * 60);
    writer.attach(ring, kProcessRate);
    process = std::make_unique<ProcessCapture>(**conn, *start.target, writer, start.sck_lost);
    if (auto opened = process->open(deadline); opened) {
      rate = kProcessRate;
      channels = kProcessChannels;
    } else {
      util::log_line("[loopback] process loopback of pid " + std::to_string(*start.target) + " failed (" +
                     opened.error() + "); using the device loopback");
      process.reset();
      ring.reset();
    }
  }
  if (!process) {
    device = std::make_unique<DeviceLoopback>(**conn, writer, std::move(start.errors));
    if (auto opened = device->open(deadline); !opened) {
      start.ready.send(std::unexpected(opened.error()));
      return;
    }
    ring = device->ring();
    rate = writer.rate();
    channels = device->channels();
  }
  util::log_line("[loopback] capturing " + std::string(process ? "call process" : "default playback device") +
                 " at " + std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch");
  if (!start.ready.send(Ready{ring, rate})) return;  // the start gave up waiting

  // The track runs on the recording's clock from its epoch on, not from this moment.
  const auto started = start.epoch;
  auto stats_from = std::chrono::steady_clock::now();
  while (!start.stop->load(std::memory_order_relaxed)) {
    const auto now = std::chrono::steady_clock::now();
    if (now - stats_from >= kStatsEvery) {
      stats_from = now;
      const auto seconds = std::llround(std::chrono::duration<double>(now - started).count());
      util::log_line("[loopback] " + std::to_string(writer.packets()) + " packets, " +
                     std::to_string(writer.total()) + " samples pushed in " + std::to_string(seconds) + "s");
    }
    if (!(*conn)->run_once(kPass)) std::this_thread::sleep_for(kPass);
    if (process) process->pass(std::chrono::steady_clock::now() + 1s);
    if (device) device->pass(std::chrono::steady_clock::now() + 1s);
    const auto pass_end = std::chrono::steady_clock::now();
    const auto missing =
        gap_fill_samples(pass_end - started, rate, writer.total(), pass_end - writer.last_data());
    writer.push_silence(missing);
  }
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

std::uint64_t gap_fill_samples(std::chrono::steady_clock::duration elapsed, std::uint32_t rate,
                               std::uint64_t total, std::chrono::steady_clock::duration since_data) {
  if (since_data < kQuietBeforeGapFill) return 0;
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
