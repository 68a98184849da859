// Both tracks on the recording's clock when the sound server falters: a server that stops
// for a while and then delivers what it held back, and a microphone whose source is
// suspended while its stream stays open. Afterwards each file is as long as the recording
// and a click played into both sinks lands at the same time in both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>
#include <thread>

#include "capture/mic.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/spsc_ring.h"
#include "support/pulse_daemon.h"
#include "support/pulse_player.h"
#include "support/recording.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(TrackClockTest, LeavesOutWhatWouldPutATrackAheadOfTheClock) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t rate;
    std::uint64_t written, incoming, left_out;
  };
  constexpr std::uint64_t kMargin = 48000 * kAheadOfClock.count() / 1000;
  const Case cases[] = {
      {"a fragment behind the clock", 1s, 48000, 48000 - 1920, 960, 0},
      {"a fragment early, within the margin", 1s, 48000, 48000, 960, 0},
      {"up to the margin", 1s, 48000, 48000, kMargin, 0},
      {"one frame past it", 1s, 48000, 48000, kMargin + 1, 1},
      {"nothing delivered", 1s, 48000, 48000, 0, 0},
      {"a stopped server's backlog after its time was filled", 15s, 48000, 15 * 48000, 10 * 48000,
       10 * 48000 - kMargin},
      {"a track that lacks the whole backlog takes it", 15s, 48000, 5 * 48000, 10 * 48000, 0},
      {"a track that lacks half of it", 15s, 48000, 10 * 48000, 10 * 48000, 5 * 48000 - kMargin},
      {"a track already past the margin takes nothing", 1s, 48000, 2 * 48000, 960, 960},
      {"at the epoch, at another rate", 0ms, 44100, 0, 4410, 4410 - 2205},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_past_clock(c.elapsed, c.rate, c.written, c.incoming), c.left_out) << c.what;
  }
}

// What a late delivery holds for time already filled is left out from its oldest end:
// the newest samples, captured nearest to now, are the ones kept.
TEST(TrackClockTest, AWriterOnTheClockKeepsTheNewestOfALateDelivery) {
  constexpr std::uint32_t kRate = 1000;
  auto ring = std::make_shared<runtime::SampleRing>(kRate * 10);
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto epoch = Clock::now() - 1s;
  MonoRingWriter writer(ring, lost, 2, epoch, kRate);
  writer.push_silence(kRate);  // the second so far, filled while nothing came
  std::vector<float> late;
  for (int i = 0; i < 2 * 500; ++i) late.push_back(static_cast<float>(i / 2));
  writer.push_interleaved(late.data(), late.size());
  const auto after = Clock::now();

  std::vector<float> track(kRate * 10);
  track.resize(ring->pop(track));
  ASSERT_GT(track.size(), kRate);
  const std::vector<float> kept(track.begin() + kRate, track.end());
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 500u);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], float(500 - kept.size() + i)) << i;
  // Within the margin of the clock, however long the pushes took.
  EXPECT_LE(double(track.size()), seconds(after - epoch + kAheadOfClock) * kRate);
  EXPECT_EQ(lost->load(), 0u);
}

class TrackClockDaemonTest : public test::PulseDaemonSuite<TrackClockDaemonTest> {};

// A way for the server to falter for a while, and its end.
struct Falter {
  const char* what;
  std::function<bool(const test::PulseDaemon&)> begin;
  std::function<bool(const test::PulseDaemon&)> end;
};

// Ends the falter when the case leaves early.
class Recover {
 public:
  Recover(const Falter& falter, const test::PulseDaemon& daemon) : falter_(falter), daemon_(daemon) {}
  ~Recover() {
    if (!done_) (void)now();
  }
  bool now() {
    done_ = true;
    return falter_.end(daemon_);
  }

 private:
  const Falter& falter_;
  const test::PulseDaemon& daemon_;
  bool done_ = false;
};

constexpr auto kFalterFor = 5s;
// How far the tracks may be from the clock and from each other, in seconds.
constexpr double kInStep = 0.1;

TEST_F(TrackClockDaemonTest, BothTracksKeepToTheClockThroughAStoppedServerOrASuspendedMicrophone) {
  const Falter falters[] = {
      {"the sound server stopped", [](const test::PulseDaemon& d) { return ::kill(d.pid(), SIGSTOP) == 0; },
       // The server answers again once it runs.
       [](const test::PulseDaemon& d) { return ::kill(d.pid(), SIGCONT) == 0 && d.pactl({"info"}) == 0; }},
      {"the microphone suspended",
       [](const test::PulseDaemon& d) { return d.pactl({"suspend-source", d.virtual_mic(), "1"}) == 0; },
       [](const test::PulseDaemon& d) { return d.pactl({"suspend-source", d.virtual_mic(), "0"}) == 0; }},
  };
  constexpr double kLead = 0.05;
  const auto needle = test::click(kRecordingRate, 1, 0.0, 0.03);
  for (const auto& falter : falters) {
    SCOPED_TRACE(falter.what);
    test::TestDir dir;
    const auto before_start = Clock::now();
    auto recording = test::TestRecording::start(dir.path());
    ASSERT_TRUE(recording) << recording.error();
    const auto started = Clock::now();
    std::this_thread::sleep_for(1500ms);
    {
      ASSERT_TRUE(falter.begin(*daemon_));
      Recover recover(falter, *daemon_);
      std::this_thread::sleep_for(kFalterFor);
      ASSERT_TRUE(recover.now());
    }
    std::this_thread::sleep_for(1s);
    const auto play_from = Clock::now();
    auto played = test::play_together({
        {daemon_->default_sink(), test::PulseDaemon::kSinkRate, 2,
         test::click(test::PulseDaemon::kSinkRate, 2, kLead, 0.3)},
        {daemon_->mic_sink(), test::PulseDaemon::kMicRate, 1, test::click(test::PulseDaemon::kMicRate, 1, kLead, 0.3)},
    });
    const auto play_to = Clock::now();
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(500ms);
    const auto stopping = Clock::now();
    auto tracks = (*recording)->stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(tracks) << tracks.error();

    // The epoch lies between `before_start` and `started`: bounds on where a moment of the
    // wall clock sits in the tracks.
    const double mic_s = tracks->mic.size() / double(kRecordingRate);
    const double sys_s = tracks->sys.size() / double(kRecordingRate);
    const double shortest = seconds(stopping - started), longest = seconds(stopped - before_start);
    const auto in_mic = test::best_alignment(tracks->mic, needle);
    const auto in_sys = test::best_alignment(tracks->sys, needle);
    const double mic_click = in_mic.lag / double(kRecordingRate), sys_click = in_sys.lag / double(kRecordingRate);
    const double click_from = seconds(play_from - started) + kLead, click_to = seconds(play_to - before_start);
    std::printf("[ falter   ] %s: mic %.2f s, sys %.2f s, recording %.2f..%.2f s; click mic %.3f s, sys %.3f s, "
                "played %.3f..%.3f s\n",
                falter.what, mic_s, sys_s, shortest, longest, mic_click, sys_click, click_from, click_to);

    EXPECT_NEAR(mic_s, sys_s, kInStep);
    for (const double length : {mic_s, sys_s}) {
      EXPECT_GE(length, shortest - kInStep);
      EXPECT_LE(length, longest + kInStep);
    }
    ASSERT_GT(in_mic.correlation, 0.8);
    ASSERT_GT(in_sys.correlation, 0.8);
    EXPECT_NEAR(mic_click, sys_click, kInStep);
    for (const double click : {mic_click, sys_click}) {
      EXPECT_GE(click, click_from - kInStep);
      EXPECT_LE(click, click_to + kInStep);
    }
  }
}

}  // namespace
}  // namespace orvane::capture
