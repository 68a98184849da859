// Plays several clips into several sinks of a sound server, all starting at the same
// instant, from this process: a pair of player programs started one after the other would
// start tens of milliseconds apart on a busy machine.
//
// Every stream is connected first and holds back until its whole clip has arrived (its
// prebuffer is the clip); then the clips are written one right after the other, so each
// starts as soon as its sink next renders.
//
// The clip the timing tests play is a click (click()), short enough to be found to the
// millisecond in a recorded track.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse_connection.h"

namespace orvane::test {

struct Clip {
  std::string sink;
  unsigned rate = 0;
  unsigned channels = 1;
  std::vector<float> samples;  // interleaved
};

inline std::expected<void, std::string> play_together(const std::vector<Clip>& clips,
                                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  namespace pl = platform;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto conn = pl::PulseConnection::connect("orvane-test-player", deadline);
  if (!conn) return std::unexpected("connect: " + conn.error());
  struct Unref {
    void operator()(pa_stream* s) const {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
  };
  std::vector<std::unique_ptr<pa_stream, Unref>> streams;
  for (const auto& clip : clips) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, clip.rate, static_cast<std::uint8_t>(clip.channels)};
    pa_stream* s = pa_stream_new((*conn)->context(), "test clip", &spec, nullptr);
    if (!s) return std::unexpected("stream: " + (*conn)->last_error());
    streams.emplace_back(s);
    const auto bytes = static_cast<std::uint32_t>(clip.samples.size() * sizeof(float));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytes;
    attr.prebuf = bytes;
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(s, clip.sink.c_str(), &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      return std::unexpected("connect " + clip.sink + ": " + (*conn)->last_error());
    }
  }
  const auto all_ready = [&] {
    for (const auto& s : streams) {
      if (pa_stream_get_state(s.get()) != PA_STREAM_READY) return false;
    }
    return true;
  };
  if (!(*conn)->run_until(all_ready, deadline)) return std::unexpected("streams not ready: " + (*conn)->last_error());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& samples = clips[i].samples;
    if (pa_stream_write(streams[i].get(), samples.data(), samples.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      return std::unexpected("write: " + (*conn)->last_error());
    }
  }
  std::vector<pa_operation*> drains;
  for (const auto& s : streams) drains.push_back(pa_stream_drain(s.get(), nullptr, nullptr));
  for (auto* op : drains) {
    if (auto done = (*conn)->finish(op, deadline); !done) return std::unexpected("drain: " + done.error());
  }
  return {};
}

// A click: a 30 ms sweep from 400 Hz to 3 kHz under a Hann window, `lead` seconds into a
// clip of `length` seconds, sampled at `rate` with the same sound on every channel.
inline std::vector<float> click(unsigned rate, unsigned channels, double lead, double length) {
  constexpr double kDuration = 0.03, kFrom = 400.0, kTo = 3000.0;
  std::vector<float> out(static_cast<std::size_t>(length * rate) * channels, 0.0f);
  const auto first = static_cast<std::size_t>(lead * rate);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kDuration * rate); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * std::numbers::pi * (kFrom * t + (kTo - kFrom) * t * t / (2 * kDuration));
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / kDuration);
    for (unsigned c = 0; c < channels; ++c) out[(first + i) * channels + c] = static_cast<float>(0.8 * window * std::sin(phase));
  }
  return out;
}

}  // namespace orvane::test
