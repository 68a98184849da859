/*
 * Records the playback streams of one process tree and mixes them into a single mono track. open
 * subscribes to playback events, then captures the matching streams that already exist; later
 * events only queue an index, which pass looks up outside the callback. Each captured stream fills
 * its own buffer, and mix takes an equal stretch from all of them, adds it up and hands it to the
 * TrackWriter. Nothing here is locked, so the callbacks and pass must not run at the same time.
 */
#include "capture/process_tree.h"

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "capture/mic.h"
#include "platform/proc.h"
#include "platform/pulse_stream.h"
#include "util/log.h"

namespace orvane::capture {

namespace pulse = platform;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// A playback stream that delivered nothing for this long no longer holds back the mix.
constexpr auto kStreamIdle = 100ms;

// One playback stream of the captured process tree, recorded through its own monitor
// stream. Its mono samples wait here until the mix takes them.
class SinkInputCapture final : public pulse::RecordReceiver {
 public:
  // The buffer has its full size from the start, kProcessRate mono frames or one second at that
  // rate, so on_samples never has to allocate.
  SinkInputCapture(std::uint32_t sink_input, std::shared_ptr<std::atomic<std::uint64_t>> lost)
      : sink_input_(sink_input), lost_(std::move(lost)), pending_(kProcessRate, 0.0f) {}

  void on_samples(const float* samples, std::size_t bytes) noexcept override {
    last_data_ = std::chrono::steady_clock::now();
    std::size_t frames = bytes / (sizeof(float) * kProcessChannels);
    const std::size_t room = pending_.size() - count_;
    // When the buffer is full the newest frames are dropped, and counted as frames rather than
    // bytes. What already waits stays in order for the mix.
    if (frames > room) {
      lost_->fetch_add(frames - room, std::memory_order_relaxed);
      frames = room;
    }
    // A null pointer stands for a stretch without data. It is stored as zeros of the same length,
    // so that later samples of this stream keep their distance from earlier ones.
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
  // A stream with samples waiting is never idle, however old they are. last_data_ starts at the
  // clock's zero, so a stream that has not delivered yet normally counts as idle and does not hold
  // back the others.
  bool idle(SteadyTime now) const {
    return count_ == 0 && (stream->ended() || now - last_data_ >= kStreamIdle);
  }
  bool finished() const { return count_ == 0 && stream->ended(); }
  void consume(std::size_t n) {
    // mix asks every stream for the same count, which a shorter one may not have: asked for 480
    // with 300 waiting, it gives 300 and is empty.
    n = std::min(n, count_);
    // Source and destination can overlap, which memmove allows and memcpy does not.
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

}  // namespace

class ProcessCapture::Impl {
 public:
  // The connection and the writer are kept by reference and must outlive this object.
  Impl(pulse::PulseConnection& conn, std::uint32_t root, TrackWriter& writer,
                 std::shared_ptr<std::atomic<std::uint64_t>> lost)
      : conn_(conn), root_(root), writer_(writer), lost_(std::move(lost)), mono_(kMonoBlock, 0.0f) {}

  ~Impl() {
    // The callback holds a pointer to this object, so it is taken off the context before the
    // object goes.
    if (subscribed_) pa_context_set_subscribe_callback(conn_.context(), nullptr, nullptr);
  }

  std::expected<void, std::string> open(pulse::Deadline deadline) {
    if (!pulse::process_exists(root_)) {
      return std::unexpected("process loopback client: process " + std::to_string(root_) + " is gone");
    }
    // Subscribing comes before listing the inputs: one that appears in between is then in the
    // list, in an event or in both, and check_new skips the duplicates. Listing first could miss
    // it.
    pa_context_set_subscribe_callback(conn_.context(), &Impl::on_event, this);
    subscribed_ = true;
    if (auto done = conn_.finish(pa_context_subscribe(conn_.context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr),
                                 deadline);
        !done) {
      return std::unexpected("process loopback client: " + done.error());
    }
    // Pacing the default sink before any stream plays there is a best effort: if a query fails,
    // open goes on without it.
    if (auto server = conn_.server_info(deadline); server && !server->default_sink.empty()) {
      if (auto sink = conn_.sink_info(server->default_sink, deadline)) keep_pace(*sink, deadline);
    }
    auto inputs = conn_.sink_inputs(deadline);
    if (!inputs) return std::unexpected("process loopback client: " + inputs.error());
    const auto tree = pulse::process_tree(root_, pulse::list_processes());
    for (const auto& input : *inputs) {
      if (!belongs(input, tree)) {
        // Remembered so that later events about this input cost no further query.
        rejected_.insert(input.index);
        continue;
      }
      // A failure here fails the whole open, while check_new only logs it and keeps the other
      // streams running.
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
    auto* self = static_cast<Impl*>(user);
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // Forgets the verdict on an input that is gone, so the set does not keep growing. A captured
      // input is not touched here: it leaves once its stream has ended and its buffer is empty.
      self->rejected_.erase(index);
      return;
    }
    // Only queued, since looking it up means waiting for the server. New and change events both
    // end up here, so an index can be queued more than once.
    self->to_check_.push_back(index);
  }

  bool captured(std::uint32_t index) const {
    return std::ranges::any_of(captures_, [&](const auto& c) { return c->sink_input() == index; });
  }

  bool belongs(const pulse::PulseStreamInfo& input, const std::unordered_set<std::uint32_t>& tree) {
    auto pid = input.pid;
    // An input without a pid of its own takes that of the client owning it. If that query fails
    // within its own one-second limit, or names no pid, the input counts as outside the tree.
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
    // Works on a private list, so an event that arrives during the queries below cannot disturb
    // the loop; its index waits for the next pass.
    indices.swap(to_check_);
    std::optional<std::unordered_set<std::uint32_t>> tree;
    for (const auto index : indices) {
      if (captured(index) || rejected_.contains(index)) continue;
      auto input = conn_.sink_input(index, deadline);
      if (!input) continue;  // gone again already
      // The process list is read only when some index needs it, then shared by the rest of the
      // batch.
      if (!tree) tree = pulse::process_tree(root_, pulse::list_processes());
      if (!belongs(*input, *tree)) {
        rejected_.insert(index);
        continue;
      }
      // An input that fails here is not put into rejected_, so a later event about it leads to
      // another try.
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
    // One listener per sink is enough, however many streams play there. A failed open leaves no
    // entry, so the next stream added on that sink tries again.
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
    // Created before its stream because the stream is opened with it as receiver. Held by pointer,
    // it keeps its address when captures_ grows.
    auto capture = std::make_unique<SinkInputCapture>(input.index, lost_);
    pulse::RecordSpec spec;
    spec.source = sink->monitor_source;
    spec.rate = kProcessRate;
    spec.channels = kProcessChannels;
    spec.fragment = kFragment;
    // Narrows the sink's monitor to this one input, so that other programs playing on the same
    // sink stay out of the track.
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
    // With 960 and 480 frames waiting, 480 are mixed. If the second has none but delivered 50 ms
    // ago, nothing is mixed until it delivers, turns idle or the first is half full; then all 960
    // go. When every stream is idle, all are empty and n is 0.
    const std::size_t n = flush || in_step == SIZE_MAX ? most : in_step;
    if (n == 0) return;
    // Done once, at the first samples to mix, and marked before can_take may turn this pass away,
    // so that a retry does not align again.
    if (!aligned_) {
      writer_.align(n);
      aligned_ = true;
    }
    // What waits stays with its streams until the silence owed before it is in the ring.
    if (!writer_.can_take(n)) return;
    writer_.count_packet();
    // The first frames, as many as admit returns, are left out of the track. If n is 1000, admit
    // gives 200 and a block were 480 samples, frames 200 to 679 and then 680 to 999 are pushed.
    for (std::size_t offset = writer_.admit(n); offset < n; offset += mono_.size()) {
      const std::size_t step = std::min(mono_.size(), n - offset);
      std::fill_n(mono_.begin(), step, 0.0f);
      for (const auto& c : captures_) {
        // A stream that ends before this block adds nothing to the remainder, which stays at the
        // zeros filled in above.
        const std::size_t have = c->count() > offset ? std::min(step, c->count() - offset) : 0;
        for (std::size_t i = 0; i < have; ++i) mono_[i] += c->data()[offset + i];
      }
      writer_.push(mono_.data(), step);
    }
    // Takes off all n frames, including those admit left out, so that the streams stay in step
    // with each other.
    for (const auto& c : captures_) c->consume(n);
  }

  pulse::PulseConnection& conn_;
  std::uint32_t root_;
  TrackWriter& writer_;
  std::shared_ptr<std::atomic<std::uint64_t>> lost_;
  std::vector<float> mono_;
  DiscardReceiver discard_;
  // Declared after discard_ and so destroyed before it: these streams were opened with discard_ as
  // their receiver.
  std::map<std::uint32_t, std::unique_ptr<pulse::PulseRecordStream>> pacers_;  // by sink
  std::vector<std::unique_ptr<SinkInputCapture>> captures_;
  std::unordered_set<std::uint32_t> rejected_;
  std::vector<std::uint32_t> to_check_;
  // Set as soon as the callback is installed, so the destructor removes it even when the
  // subscription itself failed.
  bool subscribed_ = false;
  bool aligned_ = false;
};

ProcessCapture::ProcessCapture(pulse::PulseConnection& conn, std::uint32_t root, TrackWriter& writer,
                               std::shared_ptr<std::atomic<std::uint64_t>> lost)
    : impl_(std::make_unique<Impl>(conn, root, writer, std::move(lost))) {}

// Defined here, where Impl is complete, because deleting it through the unique_ptr needs the full
// type.
ProcessCapture::~ProcessCapture() = default;

std::expected<void, std::string> ProcessCapture::open(pulse::Deadline deadline) { return impl_->open(deadline); }

void ProcessCapture::pass(pulse::Deadline deadline) { impl_->pass(deadline); }

}  // namespace orvane::capture
