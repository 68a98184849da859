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

void PulseRecordStream::on_read(pa_stream* s, std::size_t, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  if (self->timing_) return;  // the data waits for its timing
  const std::size_t queued = pa_stream_readable_size(s);
  if (queued == static_cast<std::size_t>(-1) || queued == 0) return;
  const auto frame = pa_frame_size(pa_stream_get_sample_spec(s));
  if (!self->had_data_) {
    if (self->ask_timing(s)) return;
    self->had_data_ = true;
    self->receiver_.on_first_data(queued / frame);
  } else if (self->resync_after_.count() > 0 &&
             std::chrono::steady_clock::now() - self->last_data_ >= self->resync_after_) {
    if (self->ask_timing(s)) return;
    self->receiver_.on_resumed(static_cast<std::int64_t>(queued / frame));
  }
  self->drain(s);
}

bool PulseRecordStream::ask_timing(pa_stream* s) {
  timing_ = pa_stream_update_timing_info(s, &PulseRecordStream::on_timing, this);
  return timing_ != nullptr;
}

void PulseRecordStream::on_timing(pa_stream* s, int success, void* user) {
  auto* self = static_cast<PulseRecordStream*>(user);
  pa_operation_unref(self->timing_);
  self->timing_ = nullptr;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
  // The stream's time is where its capture has come; what was read is behind it.
  pa_usec_t time = 0;
  std::int64_t frames_ago = 0;
  if (success && pa_stream_get_time(s, &time) == 0) {
    frames_ago = static_cast<std::int64_t>(time * spec->rate / PA_USEC_PER_SEC) -
                 static_cast<std::int64_t>(self->frames_read_);
  } else {
    const std::size_t queued = pa_stream_readable_size(s);
    if (queued != static_cast<std::size_t>(-1)) frames_ago = static_cast<std::int64_t>(queued / pa_frame_size(spec));
  }
  if (std::exchange(self->had_data_, true)) {
    self->receiver_.on_resumed(frames_ago);
  } else {
    self->receiver_.on_first_data(static_cast<std::uint64_t>(std::max<std::int64_t>(frames_ago, 0)));
  }
  self->drain(s);
}

void PulseRecordStream::drain(pa_stream* s) {
  // Take everything queued; each peek gives one fragment (or one hole) of it.
  const auto frame = pa_frame_size(pa_stream_get_sample_spec(s));
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (!receiver_.can_take(bytes)) return;  // read again when more comes
    frames_read_ += bytes / frame;
    last_data_ = std::chrono::steady_clock::now();
    receiver_.on_samples(static_cast<const float*>(data), bytes);
    pa_stream_drop(s);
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
