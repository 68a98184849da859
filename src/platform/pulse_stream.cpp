#include "platform/pulse_stream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <utility>

namespace orvane::platform {

std::expected<std::unique_ptr<PulseRecordStream>, std::string> PulseRecordStream::start(
    PulseConnection& conn, const RecordSpec& spec, RecordReceiver& receiver) {
  pa_sample_spec sample{};
  sample.format = PA_SAMPLE_FLOAT32NE;
  sample.rate = spec.rate;
  sample.channels = spec.channels;
  if (!pa_sample_spec_valid(&sample)) {
    return std::unexpected("invalid sample layout: " + std::to_string(spec.rate) + " Hz, " +
                           std::to_string(spec.channels) + " ch");
  }
  std::unique_ptr<PulseRecordStream> self(new PulseRecordStream(conn, receiver));
  self->resync_after_ = spec.resync_after;
  self->stream_ = pa_stream_new(conn.context(), spec.stream_name.c_str(), &sample, nullptr);
  if (!self->stream_) return std::unexpected(conn.last_error());
  if (spec.monitor_sink_input && pa_stream_set_monitor_stream(self->stream_, *spec.monitor_sink_input) < 0) {
    return std::unexpected(conn.last_error());
  }
  pa_stream_set_read_callback(self->stream_, &PulseRecordStream::on_read, self.get());
  pa_stream_set_state_callback(self->stream_, &PulseRecordStream::on_state, self.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(spec.fragment.count()) * 1000, &sample));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(self->stream_, spec.source.c_str(), &attr, flags) < 0) {
    return std::unexpected(conn.last_error());
  }
  return self;
}

std::expected<std::unique_ptr<PulseRecordStream>, std::string> PulseRecordStream::open(
    PulseConnection& conn, const RecordSpec& spec, RecordReceiver& receiver, Deadline deadline) {
  auto stream = start(conn, spec, receiver);
  if (!stream) return stream;
  auto* s = stream->get();
  const bool settled = conn.run_until([s] { return s->ready() || s->ended(); }, deadline);
  if (s->ready()) return stream;
  if (!settled && !s->ended()) return std::unexpected(std::string("the sound server did not answer in time"));
  return std::unexpected(conn.last_error());
}

PulseRecordStream::~PulseRecordStream() {
  if (timing_) {
    pa_operation_cancel(timing_);
    pa_operation_unref(timing_);
  }
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool PulseRecordStream::suspended() const {
  return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY && pa_stream_is_suspended(stream_) == 1;
}

bool PulseRecordStream::ready() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }

std::string PulseRecordStream::format() const {
  const pa_sample_spec* spec = stream_ ? pa_stream_get_sample_spec(stream_) : nullptr;
  if (!spec) return {};
  const char* name = pa_sample_format_to_string(spec->format);
  return name ? name : "";
}

namespace {

// How long the timing is asked for again after a pause while its figures cannot be believed.
constexpr auto kBelievableWithin = std::chrono::milliseconds(300);
// Answers asked for at the next data once a stream went on after a pause.
constexpr int kRechecks = 10;
// What a server's own part of a stream's figure may exceed the stream's buffer by: the
// source's latency, what is on its way.
constexpr double kBufferSlackSeconds = 2.0;
// How close to the buffer's size a figure counts as a full buffer.
constexpr double kFullWithinSeconds = 0.1;
// A server that did not run for a while may hand over the sound of that time all at once
// afterwards, faster than it plays. After a pause the data waits here while what waits
// grows faster than kCatchUpPace times the stream's rate (plus a fragment's slack) over
// each kCatchUpWindow, at most kCatchUpWithin after the pause ended, so that the timing
// counts all of it.
constexpr auto kCatchUpWindow = std::chrono::milliseconds(40);
constexpr auto kCatchUpWithin = std::chrono::milliseconds(1000);
constexpr double kCatchUpPace = 2.0;
constexpr double kCatchUpSlackSeconds = 0.02;

}  // namespace

ResumedTiming judge_timing(std::int64_t ago, std::int64_t here, std::uint64_t skip_pending, std::int64_t buffer,
                           std::uint32_t rate) {
  const auto seconds = [rate](double s) { return static_cast<std::int64_t>(s * rate); };
  // A figure past the buffer counts either what waits here, having been on its way (a
  // server that keeps what it captured until it is read: PulseAudio hands a stream over a
  // second of it in shared memory after a long stop, more on a loaded machine), or what the
  // server threw away (pipewire-pulse counts that as captured until its read position skips
  // past it). What the server holds for the stream itself tells them apart: the figure less
  // what waits here and what it skipped, which a server that keeps what it captured never
  // holds more of than the buffer. The second kind is asked for again until the skip shows.
  const std::int64_t held = ago - here - static_cast<std::int64_t>(skip_pending);
  const std::int64_t limit = buffer + seconds(kBufferSlackSeconds);
  if (ago > limit && (held > limit || skip_pending > 0)) return ResumedTiming{std::nullopt, true};
  // A full buffer: the server counts what it kept, and what waits here goes on past that
  // with what it captured later.
  if (ago >= buffer - seconds(kFullWithinSeconds)) return ResumedTiming{ago, true};
  // Else what waits here was captured before now, whatever the server's clock says:
  // pipewire-pulse, which renders the time its graph did not run all at once afterwards,
  // counts that sound as captured just now.
  return ResumedTiming{std::max(ago, here), false};
}

void PulseRecordStream::on_read(pa_stream* s, std::size_t, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  if (self->timing_) return;  // the data waits for its timing
  const std::size_t queued = pa_stream_readable_size(s);
  if (queued == static_cast<std::size_t>(-1) || queued == 0) return;
  const auto frame = pa_frame_size(pa_stream_get_sample_spec(s));
  const auto now = std::chrono::steady_clock::now();
  if (!self->had_data_) {
    if (self->ask_timing(s)) return;
    self->had_data_ = true;
    self->receiver_.on_first_data(queued / frame);
  } else if (self->resumed_at_) {
    // The server is catching up (on_timing): its timing is asked again as more comes.
    if (self->ask_timing(s)) return;
    self->resumed_at_.reset();
    self->catch_from_.reset();
    self->receiver_.on_resumed(ResumedTiming{static_cast<std::int64_t>(queued / frame), false, self->quiet_});
  } else if (self->resync_after_.count() > 0 && now - self->last_data_ >= self->resync_after_) {
    self->resumed_at_ = now;
    self->quiet_ = now - self->last_data_;
    if (self->ask_timing(s)) return;
    self->resumed_at_.reset();
    self->receiver_.on_resumed(ResumedTiming{static_cast<std::int64_t>(queued / frame), false, self->quiet_});
  } else if (self->rechecks_ > 0) {
    --self->rechecks_;
    if (self->ask_timing(s)) return;
  }
  self->drain(s);
}

std::int64_t PulseRecordStream::waiting_frames(pa_stream* s) {
  const std::size_t queued = pa_stream_readable_size(s);
  if (queued == static_cast<std::size_t>(-1)) return 0;
  return static_cast<std::int64_t>(queued / pa_frame_size(pa_stream_get_sample_spec(s)));
}

bool PulseRecordStream::catching_up(pa_stream* s, std::chrono::steady_clock::time_point now) {
  const std::int64_t here = waiting_frames(s);
  if (!catch_from_) {
    catch_from_ = CatchUpMark{now, here};
    return true;
  }
  const auto window = now - catch_from_->at;
  if (window < kCatchUpWindow) return true;
  const double rate = pa_stream_get_sample_spec(s)->rate;
  const double real = std::chrono::duration<double>(window).count() * rate;
  const bool faster = static_cast<double>(here - catch_from_->here) > kCatchUpPace * real + rate * kCatchUpSlackSeconds;
  catch_from_ = CatchUpMark{now, here};
  return faster;
}

bool PulseRecordStream::holding() const {
  return timing_ != nullptr ||
         (resumed_at_ && std::chrono::steady_clock::now() - *resumed_at_ < kCatchUpWithin);
}

bool PulseRecordStream::ask_timing(pa_stream* s) {
  timing_ = pa_stream_update_timing_info(s, &PulseRecordStream::on_timing, this);
  return timing_ != nullptr;
}

ResumedTiming PulseRecordStream::read_timing(pa_stream* s, bool success) {
  const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
  const auto frame = static_cast<std::int64_t>(pa_frame_size(spec));
  const auto read = static_cast<std::int64_t>(frames_read_);
  const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
  const std::int64_t here = waiting_frames(s);
  // The server's read position, what is still here taken off: past ours by what it skipped.
  if (info && !info->read_index_corrupt) {
    const std::int64_t past = info->read_index / frame - read - skipped_;
    if (!had_data_) {
      skipped_ += past;
    } else if (past > 0) {
      skipped_ += past;
      // It skipped after what it had sent before: after what waits here.
      skip_at_ = frames_read_ + static_cast<std::uint64_t>(here);
      skip_frames_ += static_cast<std::uint64_t>(past);
    }
  }
  // The stream's time is where its capture has come; what was let go of is behind it.
  pa_usec_t time = 0;
  if (!info || pa_stream_get_time(s, &time) != 0) return ResumedTiming{here, false};
  // What it skipped and is still to be told comes before the frames after it.
  const std::int64_t ago = static_cast<std::int64_t>(time * spec->rate / PA_USEC_PER_SEC) - read - skipped_ +
                           static_cast<std::int64_t>(skip_frames_);
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
  if (!attr) return ResumedTiming{std::max(ago, here), false};
  auto timing = judge_timing(ago, here, skip_frames_, static_cast<std::int64_t>(attr->maxlength) / frame, spec->rate);
  // What the figure counts from when the stream delivered again to when the server
  // answered, and what its source still held then.
  if (resumed_at_) {
    const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - *resumed_at_).count();
    const double answered = std::max(since - static_cast<double>(info->transport_usec) / PA_USEC_PER_SEC, 0.0);
    timing.fresh = static_cast<std::int64_t>(
        (answered + static_cast<double>(info->source_usec) / PA_USEC_PER_SEC) * spec->rate);
  }
  return timing;
}

void PulseRecordStream::on_timing(pa_stream* s, int success, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  pa_operation_unref(self->timing_);
  self->timing_ = nullptr;
  auto timing = self->read_timing(s, success != 0);
  if (!std::exchange(self->had_data_, true)) {
    const auto ago = timing.frames_ago.value_or(waiting_frames(s));
    self->receiver_.on_first_data(static_cast<std::uint64_t>(std::max<std::int64_t>(ago, 0)));
  } else if (self->resumed_at_) {
    const auto now = std::chrono::steady_clock::now();
    if (!timing.frames_ago && now - *self->resumed_at_ < kBelievableWithin && self->ask_timing(s)) {
      return;  // asked again; the data waits
    }
    // A full buffer is a reader that did not read, not a server that catches up.
    if (!timing.full && now - *self->resumed_at_ < kCatchUpWithin && self->catching_up(s, now)) {
      return;  // asked again at the next data
    }
    self->resumed_at_.reset();
    self->catch_from_.reset();
    timing.quiet = self->quiet_;
    self->receiver_.on_resumed(timing);
    self->rechecks_ = kRechecks;
  }
  self->drain(s);
}

void PulseRecordStream::drain(pa_stream* s) {
  // Take everything queued; each peek gives one fragment (or one hole) of it.
  const auto frame = pa_frame_size(pa_stream_get_sample_spec(s));
  const auto tell_skip = [this] {
    if (skip_frames_ > 0 && frames_read_ >= skip_at_) receiver_.on_skipped(std::exchange(skip_frames_, 0));
  };
  tell_skip();
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (!receiver_.can_take(bytes)) return;  // read again when more comes
    frames_read_ += bytes / frame;
    last_data_ = std::chrono::steady_clock::now();
    receiver_.on_samples(static_cast<const float*>(data), bytes);
    pa_stream_drop(s);
    tell_skip();
  }
}

void PulseRecordStream::on_state(pa_stream* s, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  const auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) self->was_ready_ = true;
  if (PA_STREAM_IS_GOOD(state) || self->ended_) return;
  self->ended_ = true;
  // A stream that never got ready is reported by open(), not as an end.
  if (!self->was_ready_) return;
  const int err = pa_context_errno(pa_stream_get_context(s));
  self->receiver_.on_ended(state == PA_STREAM_TERMINATED && err == PA_OK ? "stream terminated" : pa_strerror(err));
}

}  // namespace orvane::platform
