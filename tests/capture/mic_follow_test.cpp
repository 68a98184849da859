// The user picks another input during a recording (a headset plugged in): the microphone
// track goes on from the new input where its sound was captured, with no more than a
// moment of silence between, and records nothing more of the input turned away from. A
// playback monitor made the default is no microphone: the track holds silence and the
// page is told, until a microphone is chosen again.
//
// The first input hears a 440 Hz tone; the second, which hears the default sink
// (EchoMicrophone), a 660 Hz tone, so every 50 ms of the microphone track says which input
// it came from. A click played into the default sink after the last change comes to both
// tracks from one render: it lands at one moment in both when the new input's sound sits
// where it was captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "capture/error_forwarder.h"
#include "capture/wav.h"
#include "platform/pulse_connection.h"
#include "support/plain_floors.h"
#include "support/pulse_player.h"
#include "support/recording.h"
#include "support/sound_servers.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr double kFirstTone = 440, kSecondTone = 660;
constexpr double kWindow = 0.05;  // whole periods of both tones

// What one window of the microphone track holds.
enum class Heard { silence, first, second, both };

const char* name(Heard h) {
  switch (h) {
    case Heard::silence: return "silence";
    case Heard::first: return "440 Hz";
    case Heard::second: return "660 Hz";
    case Heard::both: return "both";
  }
  return "?";
}

// The amplitude of `frequency` in samples [from, from + n).
double amplitude(const std::vector<float>& track, std::size_t from, std::size_t n, double frequency) {
  std::complex<double> sum;
  for (std::size_t i = 0; i < n; ++i) {
    sum += double(track[from + i]) * std::polar(1.0, -2 * std::numbers::pi * frequency * double(i) / kRecordingRate);
  }
  return 2 * std::abs(sum) / double(n);
}

// Each 50 ms window of the track: which tone it holds (both tones play at 0.2).
std::vector<Heard> windows_of(const std::vector<float>& track) {
  const auto n = static_cast<std::size_t>(kWindow * kRecordingRate);
  std::vector<Heard> out;
  for (std::size_t at = 0; at + n <= track.size(); at += n) {
    const bool first = amplitude(track, at, n, kFirstTone) > 0.08;
    const bool second = amplitude(track, at, n, kSecondTone) > 0.08;
    out.push_back(first && second ? Heard::both : first ? Heard::first : second ? Heard::second : Heard::silence);
  }
  return out;
}

// The windows in [from_s, to_s) of the track.
struct Span {
  const std::vector<Heard>& windows;
  double from_s, to_s;

  template <class F>
  void each(F f) const {
    const auto first = static_cast<std::size_t>(std::max(0.0, std::ceil(from_s / kWindow)));
    for (std::size_t w = first; w < windows.size() && (w + 1) * kWindow <= to_s; ++w) f(w, windows[w]);
  }
  double share(Heard h) const {
    std::size_t all = 0, hits = 0;
    each([&](std::size_t, Heard x) { ++all, hits += x == h; });
    return all ? double(hits) / all : 0.0;
  }
  // Where the first window holding `h` starts; none when none does.
  std::optional<double> first(Heard h) const {
    std::optional<double> at;
    each([&](std::size_t w, Heard x) {
      if (!at && (x == h || x == Heard::both)) at = w * kWindow;
    });
    return at;
  }
  // Where the last window holding `h` ends; none when none does.
  std::optional<double> last(Heard h) const {
    std::optional<double> at;
    each([&](std::size_t w, Heard x) {
      if (x == h || x == Heard::both) at = (w + 1) * kWindow;
    });
    return at;
  }
};

// The inputs a step makes the default source.
enum class Input { first, second, monitor };

struct Step {
  Input input;
  Heard heard;  // what the track holds while it is the default
};

struct Case {
  const char* what;
  std::vector<Step> steps;  // the first is the default when the recording starts
  // What the page is told, in order: true for the loss, false for the return.
  std::vector<bool> told;
};

// The first input's first data may come late after the start (an idle null sink renders
// ahead in long blocks): the track is looked at from here on.
constexpr double kFirstData = 2.0;
// How long each step lasts, how long the track may take to settle after a change, and
// how far the moments found in the track may be from the wall clock's.
constexpr auto kStep = 3s;
constexpr double kSettle = 0.5, kAtTheChange = 0.35, kLongestHole = 0.3, kInStep = 0.1;
// The click's correlation in a track that holds it.
constexpr double kClickFound = 0.5;

// On each sound server, a private one per test.
class MicFollowTest : public test::EachServerTest {
 protected:
  std::string source(Input input, const test::EchoMicrophone& echo) const {
    switch (input) {
      case Input::first: return server_->virtual_mic();
      case Input::second: return echo.name();
      case Input::monitor: return server_->default_sink() + ".monitor";
    }
    return {};
  }

  // Plays `frequency` Hz at 0.2 into `sink` for `length_s` seconds, with a short latency
  // so that the sink renders in small blocks.
  std::optional<test::ChildProcess> play_tone(const test::TestDir& dir, const std::string& sink, double frequency,
                                              unsigned rate, unsigned channels, double length_s) {
    const auto wav = dir / (std::to_string(int(frequency)) + ".wav");
    if (test::pulse_detail::run({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), wav.string(),
                                 "synth", std::to_string(length_s), "sine", std::to_string(frequency), "vol", "0.2"}) !=
        0) {
      return std::nullopt;
    }
    auto player = server_->play(wav, sink, 20ms);
    if (!player) return std::nullopt;
    return std::move(*player);
  }

  // Waits until `count` playback streams are connected.
  bool wait_for_players(std::size_t count) {
    auto conn = platform::PulseConnection::connect("orvane-test", Clock::now() + 5s);
    if (!conn) return false;
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto inputs = (*conn)->sink_inputs(Clock::now() + 5s);
      if (inputs && inputs->size() >= count) return true;
    }
    return false;
  }
};

TEST_P(MicFollowTest, TheMicrophoneTrackFollowsTheChosenInputOnTheRecordingsClock) {
  const Case cases[] = {
      {"another microphone is chosen", {{Input::first, Heard::first}, {Input::second, Heard::second}}, {}},
      {"a playback monitor is made the default, then a microphone",
       {{Input::first, Heard::first}, {Input::monitor, Heard::silence}, {Input::second, Heard::second}},
       {true, false}},
  };
  const auto needle = test::click(kRecordingRate, 1, 0.0, 0.03);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDir dir;
    test::EchoMicrophone echo(*server_, dir.path());
    ASSERT_TRUE(echo.ready());
    ASSERT_EQ(server_->pactl({"set-default-source", source(c.steps.front().input, echo)}), 0);
    const double length_s = seconds(kStep) * double(c.steps.size()) + 10;
    auto first = play_tone(dir, server_->mic_sink(), kFirstTone, test::SoundServer::kMicRate, 1, length_s);
    auto second = play_tone(dir, server_->default_sink(), kSecondTone, test::SoundServer::kSinkRate, 2, length_s);
    ASSERT_TRUE(first && second) << "sox or paplay failed";
    ASSERT_TRUE(wait_for_players(2)) << "the tones do not play";
    // Plain clients of the source the click comes through in each track show what the
    // server itself did not deliver until then: a track may be short by as much.
    auto floors = test::start_floors(*server_, echo.name(), kRecordingRate);
    ASSERT_TRUE(floors) << floors.error();
    const auto floor_from = floors->mark_once_both_have_data(10s);
    ASSERT_TRUE(floor_from) << floor_from.error();

    const auto before_start = Clock::now();
    auto recording = test::TestRecording::start(dir.path());
    ASSERT_TRUE(recording) << recording.error();
    const auto started = Clock::now();
    // Each change, bounded by the wall clock: the epoch lies between before_start and
    // started, the change between the two moments around the pactl call.
    std::vector<std::pair<double, double>> changes;
    // The microphone's last stream begins at the last change: it is placed on the clock
    // then, so only what its source lost since counts against it.
    auto last_change = *floor_from;
    for (std::size_t i = 1; i < c.steps.size(); ++i) {
      std::this_thread::sleep_for(kStep);
      const auto from = Clock::now();
      ASSERT_EQ(server_->pactl({"set-default-source", source(c.steps[i].input, echo)}), 0);
      changes.emplace_back(seconds(from - started), seconds(Clock::now() - before_start));
      last_change = floors->mark();
    }
    std::this_thread::sleep_for(kStep);
    const auto play_from = Clock::now();
    auto played = test::play_together({{server_->default_sink(), test::SoundServer::kSinkRate, 2,
                                        test::click(test::SoundServer::kSinkRate, 2, 0.05, 0.3)}});
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(500ms);
    const auto stopping = Clock::now();
    const double mic_lost = floors->not_delivered(last_change, stopping)[0];
    const auto lost = floors->not_delivered(*floor_from, stopping);
    const double sys_lost = lost[1];
    auto tracks = (*recording)->stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(tracks) << tracks.error();
    std::vector<bool> told;
    while (auto message = (*recording)->errors().try_recv()) {
      if (std::holds_alternative<MicDisconnected>(*message)) {
        told.push_back(true);
        EXPECT_EQ(capture_error_event(*message).message,
                  "Microphone disconnected: No default microphone input device found. Please reconnect.");
      } else if (std::holds_alternative<RecordingAgain>(*message)) {
        told.push_back(false);
        EXPECT_EQ(std::get<RecordingAgain>(*message).track, CaptureTrack::mic);
      }
    }
    EXPECT_EQ(told, c.told) << "the page is told of a default that is no microphone, and of the return";

    const auto windows = windows_of(tracks->mic);
    {
      // Every 50 ms of the track: silence, the first input, the second, both.
      std::string line;
      for (Heard h : windows) line += ".12b"[static_cast<int>(h)];
      std::printf("[ follow   ] %s\n", line.c_str());
    }
    const double mic_s = tracks->mic.size() / double(kRecordingRate);
    const double sys_s = tracks->sys.size() / double(kRecordingRate);
    std::printf("[ follow   ] %s: mic %.2f s, sys %.2f s, recording %.2f..%.2f s\n", c.what, mic_s, sys_s,
                seconds(stopping - started), seconds(stopped - before_start));
    // Each track is as long as its sources delivered: one may be shorter by what the server
    // lost of its source and not of the other's.
    EXPECT_NEAR(mic_s, sys_s, kInStep + seconds(stopped - stopping) + std::abs(lost[0] - lost[1]));

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // From the settled start of the step to its end (the next change, or the click).
      const double from = i == 0 ? kFirstData : changes[i - 1].second + kSettle;
      const double to = i + 1 < c.steps.size() ? changes[i].first : seconds(play_from - started);
      const Span span{windows, from, to};
      std::printf("[ follow   ]   step %zu (%.2f..%.2f s): %.0f%% %s, %.0f%% 440 Hz, %.0f%% 660 Hz\n", i, from, to,
                  100 * span.share(step.heard), name(step.heard), 100 * span.share(Heard::first),
                  100 * span.share(Heard::second));
      // A player starved of CPU on a loaded machine drops some of its blocks.
      EXPECT_GE(span.share(step.heard), 0.8) << "step " << i << ": the track holds " << name(step.heard);
      // Nothing of another input: neither the one turned away from nor one that is no
      // microphone.
      for (const Heard other : {Heard::first, Heard::second, Heard::both}) {
        if (other != step.heard) EXPECT_EQ(span.share(other), 0.0) << "step " << i << ": " << name(other);
      }
      if (i == 0) continue;
      const Heard before = c.steps[i - 1].heard;

      // Around the change: the input turned away from up to it, the new one from it on.
      const auto [change_from, change_to] = changes[i - 1];
      const Span around{windows, change_from - 2 * kSettle, change_to + 2 * kSettle};
      if (before != Heard::silence) {
        const auto old_ends = around.last(before);
        if (!old_ends) {
          ADD_FAILURE() << "step " << i << ": " << name(before) << " before the change";
          continue;
        }
        std::printf("[ follow   ]   change %zu at %.2f..%.2f s: %s until %.2f s\n", i, change_from, change_to,
                    name(before), *old_ends);
        EXPECT_GE(*old_ends, change_from - kAtTheChange) << "step " << i << ": recorded up to the change";
        EXPECT_LE(*old_ends, change_to + kAtTheChange) << "step " << i << ": recorded no longer than the change";
        if (step.heard != Heard::silence) {
          const Span after_old{windows, *old_ends, change_to + 2 * kSettle};
          const auto new_starts = after_old.first(step.heard);
          if (!new_starts) {
            ADD_FAILURE() << "step " << i << ": " << name(step.heard) << " after the change";
            continue;
          }
          std::printf("[ follow   ]   %s from %.2f s\n", name(step.heard), *new_starts);
          // Both are window edges: counted in windows, so that 0.3 s is not 0.30000000000000004.
          EXPECT_LE(std::lround((*new_starts - *old_ends) / kWindow), std::lround(kLongestHole / kWindow))
              << "step " << i << ": the silence between the inputs, " << *new_starts - *old_ends << " s";
        }
      } else {
        const auto new_starts = around.first(step.heard);
        if (!new_starts) {
          ADD_FAILURE() << "step " << i << ": " << name(step.heard) << " after the change";
          continue;
        }
        std::printf("[ follow   ]   change %zu at %.2f..%.2f s: %s from %.2f s\n", i, change_from, change_to,
                    name(step.heard), *new_starts);
        EXPECT_GE(*new_starts, change_from - kAtTheChange);
        EXPECT_LE(*new_starts, change_to + kAtTheChange + kSettle) << "step " << i << ": a microphone is recorded again";
      }
    }

    // The new input's sound sits where it was captured: the click at one moment in both.
    const auto in_mic = test::best_alignment(tracks->mic, needle);
    const auto in_sys = test::best_alignment(tracks->sys, needle);
    const double mic_click = in_mic.lag / double(kRecordingRate), sys_click = in_sys.lag / double(kRecordingRate);
    std::printf("[ follow   ]   click mic %.3f s (r=%.2f), sys %.3f s (r=%.2f), played from %.3f s; not delivered to "
                "a plain client: mic %.2f s, sys %.2f s\n",
                mic_click, in_mic.correlation, sys_click, in_sys.correlation, seconds(play_from - started) + 0.05,
                mic_lost, sys_lost);
    // A server starved of CPU may lose a block of its render in the click, in both tracks
    // alike (seen on PipeWire: 0.66 in both); a track without the click gives about 0.
    EXPECT_GT(in_sys.correlation, kClickFound);
    EXPECT_GT(in_mic.correlation, kClickFound) << "the click through the new input";
    if (in_mic.correlation > kClickFound && in_sys.correlation > kClickFound) {
      // Each track is early by what the server did not deliver of its stream before the click.
      EXPECT_NEAR(mic_click + mic_lost, sys_click + sys_lost, kInStep);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachServer, MicFollowTest,
                         ::testing::Values(test::ServerKind::pulseaudio, test::ServerKind::pipewire),
                         test::ServerKindName{});

}  // namespace
}  // namespace orvane::capture
