// Plain clients of the two sources a recording's tracks hear in the capture tests (a
// microphone and the default sink's monitor), and how much of a stretch of the wall clock
// each was not delivered. A PipeWire graph starved of CPU skips cycles that no client
// receives, and nothing in a stream's timing tells of it: a recording need not hold that
// time, and what a plain client lost at a moment the recording may lose too.
//
// Header-only, as plain_recorder.h.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "support/plain_recorder.h"
#include "support/pulse_daemon.h"

namespace orvane::test {

struct PlainFloors {
  using Clock = std::chrono::steady_clock;
  // A moment and how much each client had read by then: where a measured stretch begins.
  struct Mark {
    Clock::time_point at;
    std::array<std::size_t, 2> read{};
  };

  std::unique_ptr<PlainRecorder> mic, sys;
  unsigned rate = 0;

  Mark mark() const { return {Clock::now(), {mic->mark(), sys->mark()}}; }

  // Waits (at most `limit`) until both clients have data, and marks that moment; a source's
  // first data may come a second or two after its stream starts (an idle sink's monitor).
  std::expected<Mark, std::string> mark_once_both_have_data(Clock::duration limit) const {
    for (const auto until = Clock::now() + limit; mic->mark() == 0 || sys->mark() == 0;) {
      if (Clock::now() >= until) return std::unexpected(std::string("a plain client of the sources got no data"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return mark();
  }

  // Seconds from `from` to `to` that each client (microphone, system) was not delivered.
  std::array<double, 2> not_delivered(const Mark& from, Clock::time_point to) const {
    const double elapsed = std::chrono::duration<double>(to - from.at).count();
    const std::size_t now[2] = {mic->mark(), sys->mark()};
    std::array<double, 2> lost{};
    for (int k = 0; k < 2; ++k) lost[k] = std::max(0.0, elapsed - double(now[k] - from.read[k]) / rate);
    return lost;
  }
};

// Plain clients of `mic_source` and of `server`'s default sink's monitor, at `rate`.
inline std::expected<PlainFloors, std::string> start_floors(const SoundServer& server, const std::string& mic_source,
                                                            unsigned rate) {
  std::string error;
  PlainFloors floors;
  floors.rate = rate;
  floors.mic = PlainRecorder::start(server.server(), mic_source, rate, &error);
  if (floors.mic) floors.sys = PlainRecorder::start(server.server(), server.default_sink() + ".monitor", rate, &error);
  if (!floors.mic || !floors.sys) return std::unexpected(error);
  return floors;
}

}  // namespace orvane::test
