// Both tracks on the recording's clock when the sound server or the program falters: a
// server that stops for a while and then delivers what it held back, a microphone whose
// source is suspended while its stream stays open, a recording program that is stopped
// for longer than the server keeps its data. Afterwards each file is as long as the
// recording and a click played into the default sink lands at the same time in both;
// what a late server delivers is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/mic.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/spsc_ring.h"
#include "support/pulse_daemon.h"
#include "support/pulse_player.h"
#include "support/recording.h"
#include "support/test_dir.h"
#include "support/tone_continuity.h"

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

// After a pause in a stream's data its next frame goes where the server's timing says it
// was captured; a stream that was only late goes on where it is.
TEST(TrackClockTest, AStreamThatPausedGoesOnWhereItsTimingSays) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration elapsed;
    std::int64_t frames_ago;
    std::uint64_t written;
    Resumption placed;
  };
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kBehind = kRate * kResumedBehind.count() / 1000;
  constexpr std::uint64_t kAhead = kRate * kAheadOfClock.count() / 1000;
  const Case cases[] = {
      {"late by half a second, nothing missing", 10s, kRate / 2, 9 * kRate + kRate / 2, {0, 0}},
      {"behind, within the margin", 10s, kRate / 2, 9 * kRate + kRate / 2 - kBehind, {0, 0}},
      {"one frame past the margin behind", 10s, kRate / 2, 9 * kRate + kRate / 2 - kBehind - 1, {kBehind + 1, 0}},
      {"ahead, within the margin", 10s, kRate / 2, 9 * kRate + kRate / 2 + kAhead, {0, 0}},
      {"one frame past the margin ahead", 10s, kRate / 2, 9 * kRate + kRate / 2 + kAhead + 1, {0, kAhead + 1}},
      {"a program stopped 20 s, of which the server kept 11 s", 40s, 11 * kRate, 20 * kRate, {9 * kRate, 0}},
      {"a source suspended while silence filled its time", 30s, 0, 30 * kRate - kRate / 20, {0, 0}},
      {"a stopped server's catch-up after its time was filled", 30s, 5 * kRate, 30 * kRate, {0, 5 * kRate}},
      {"a monitor that renders ahead", 10s, -static_cast<std::int64_t>(kRate) / 50, 10 * kRate + kRate / 50, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto placed = resumed_placement(c.elapsed, kRate, c.frames_ago, c.written);
    EXPECT_EQ(placed.silence, c.placed.silence) << c.what;
    EXPECT_EQ(placed.overlap, c.placed.overlap) << c.what;
  }
}

// Whose timing is trusted: a stream that paused briefly with nothing filled was only late,
// and its timing, off by as much, does not move it; one whose time silence filled, or
// that paused as long as a stopped program, goes where its timing says.
TEST(TrackClockTest, OnlyAStreamThatWasStoppedOrFilledIsMovedByItsTiming) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration pause;
    bool filled;
    std::uint64_t written;  // 30 s into the recording, the next frame captured now
    Resumption placed;
  };
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kLag = kRate * 80 / 1000, kFar = kRate * 300 / 1000;
  const Case cases[] = {
      {"late a second, timing says 300 ms behind", 1s, false, 30 * kRate - kFar, {0, 0}},
      {"late a second, timing says 300 ms ahead", 1s, false, 30 * kRate + kFar, {0, 0}},
      {"stopped 20 s, 300 ms lost", 20s, false, 30 * kRate - kFar, {kFar, 0}},
      {"stopped 20 s, 80 ms behind: within the margin", 20s, false, 30 * kRate - kLag, {0, 0}},
      {"filled while suspended, 80 ms behind", 5s, true, 30 * kRate - kLag, {kLag, 0}},
      {"filled while the server stopped, its catch-up held back", 600ms, true, 30 * kRate + kFar, {0, kFar}},
  };
  for (const auto& c : cases) {
    const auto placed = resumed_after(c.pause, c.filled, 30s, kRate, 0, c.written);
    EXPECT_EQ(placed.silence, c.placed.silence) << c.what;
    EXPECT_EQ(placed.overlap, c.placed.overlap) << c.what;
  }
}

namespace fs = std::filesystem;

constexpr const char* kChildDirVariable = "ORVANE_TRACK_CLOCK_DIR";

// The recording of a case, made by this test program run again with only this test, so
// that a case can stop the program that records: it records into the folder its parent
// names until a file "stop" appears there.
TEST(TrackClockChild, DISABLED_RecordsUntilTold) {
  const char* dir = std::getenv(kChildDirVariable);
  if (!dir) GTEST_SKIP() << "run by TrackClockDaemonTest only";
  auto recording = test::TestRecording::start(dir);
  ASSERT_TRUE(recording) << recording.error();
  std::ofstream(fs::path(dir) / "started.partial") << "started\n";
  fs::rename(fs::path(dir) / "started.partial", fs::path(dir) / "started");
  while (!fs::exists(fs::path(dir) / "stop")) std::this_thread::sleep_for(10ms);
  auto tracks = (*recording)->stop();
  ASSERT_TRUE(tracks) << tracks.error();
}

// A recording made by a process of its own (TrackClockChild), into mic.wav and sys.wav of
// `dir`.
class ChildRecording {
 public:
  static std::expected<ChildRecording, std::string> start(const fs::path& dir) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("this test program: " + ec.message());
    auto pid = test::pulse_detail::spawn(
        {self.string(), "--gtest_filter=TrackClockChild.DISABLED_RecordsUntilTold", "--gtest_also_run_disabled_tests"},
        {{kChildDirVariable, dir.string()}}, (dir / "recorder.log").string());
    if (!pid) return std::unexpected(pid.error());
    ChildRecording recording(dir, test::ChildProcess(*pid));
    for (const auto until = Clock::now() + 30s; !fs::exists(dir / "started");) {
      if (Clock::now() > until || recording.child_.wait(10ms)) {
        return std::unexpected("the recorder did not start: " + recording.log());
      }
    }
    return recording;
  }

  pid_t pid() const { return child_.pid(); }

  // Tells the recorder to stop, waits for it and reads both files.
  std::expected<test::RecordedTracks, std::string> stop() {
    std::ofstream(dir_ / "stop") << "stop\n";
    const auto code = child_.wait(30s);
    if (code != 0) return std::unexpected("the recorder failed: " + log());
    auto mic = read_wav(dir_ / "mic.wav");
    if (!mic) return std::unexpected("mic: " + mic.error());
    auto sys = read_wav(dir_ / "sys.wav");
    if (!sys) return std::unexpected("sys: " + sys.error());
    return test::RecordedTracks{std::move(mic->samples), std::move(sys->samples)};
  }

 private:
  ChildRecording(fs::path dir, test::ChildProcess child) : dir_(std::move(dir)), child_(std::move(child)) {}
  std::string log() const {
    std::ifstream in(dir_ / "recorder.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  test::ChildProcess child_;
};

class TrackClockDaemonTest : public test::PulseDaemonSuite<TrackClockDaemonTest> {};

// What a falter acts on: the server, the microphone, the recording program.
struct Subject {
  const test::PulseDaemon& daemon;
  std::string mic;
  pid_t recorder;
};

// A way for the recording to falter for a while, and its end.
struct Falter {
  const char* what;
  Clock::duration length;
  std::function<bool(const Subject&)> begin;
  std::function<bool(const Subject&)> end;
};

// Ends the falter when the case leaves early.
class Recover {
 public:
  Recover(const Falter& falter, const Subject& subject) : falter_(falter), subject_(subject) {}
  ~Recover() {
    if (!done_) (void)now();
  }
  bool now() {
    done_ = true;
    return falter_.end(subject_);
  }

 private:
  const Falter& falter_;
  const Subject& subject_;
  bool done_ = false;
};

// How far the tracks may be from the clock and from each other, in seconds.
constexpr double kInStep = 0.1;

// The microphone hears the default sink (EchoMicrophone), so that the click comes to both
// tracks from one render of the server: where it lands in each is the program's doing.
TEST_F(TrackClockDaemonTest, BothTracksKeepToTheClockThroughAStoppedServerOrASuspendedMicrophone) {
  const Falter falters[] = {
      {"the sound server stopped for 5 s", 5s,
       [](const Subject& s) { return ::kill(s.daemon.pid(), SIGSTOP) == 0; },
       // The server answers again once it runs.
       [](const Subject& s) { return ::kill(s.daemon.pid(), SIGCONT) == 0 && s.daemon.pactl({"info"}) == 0; }},
      {"the microphone suspended for 5 s", 5s,
       [](const Subject& s) { return s.daemon.pactl({"suspend-source", s.mic, "1"}) == 0; },
       [](const Subject& s) { return s.daemon.pactl({"suspend-source", s.mic, "0"}) == 0; }},
      // Longer than the server keeps a stream's data for a reader that does not read.
      {"the recording program stopped for 20 s", 20s, [](const Subject& s) { return ::kill(s.recorder, SIGSTOP) == 0; },
       [](const Subject& s) { return ::kill(s.recorder, SIGCONT) == 0; }},
  };
  constexpr double kLead = 0.05;
  const auto needle = test::click(kRecordingRate, 1, 0.0, 0.03);
  for (const auto& falter : falters) {
    SCOPED_TRACE(falter.what);
    test::TestDir dir;
    test::EchoMicrophone echo(*daemon_, dir.path());
    ASSERT_TRUE(echo.ready());
    const auto before_start = Clock::now();
    auto recording = ChildRecording::start(dir.path());
    ASSERT_TRUE(recording) << recording.error();
    const auto started = Clock::now();
    std::this_thread::sleep_for(1500ms);
    {
      const Subject subject{*daemon_, echo.name(), recording->pid()};
      ASSERT_TRUE(falter.begin(subject));
      Recover recover(falter, subject);
      std::this_thread::sleep_for(falter.length);
      ASSERT_TRUE(recover.now());
    }
    std::this_thread::sleep_for(1s);
    const auto play_from = Clock::now();
    auto played = test::play_together({{daemon_->default_sink(), test::PulseDaemon::kSinkRate, 2,
                                        test::click(test::PulseDaemon::kSinkRate, 2, kLead, 0.3)}});
    const auto play_to = Clock::now();
    ASSERT_TRUE(played) << played.error();
    std::this_thread::sleep_for(500ms);
    const auto stopping = Clock::now();
    auto tracks = recording->stop();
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

    // Each track ends when its capture stops, one after the other within the stop.
    EXPECT_NEAR(mic_s, sys_s, kInStep + seconds(stopped - stopping));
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

// A server that does not run for a second (a busy machine) delivers what it captured
// afterwards: that sound goes into the tracks where it belongs, none of it replaced by
// silence. A steady tone plays into the default sink, which both tracks hear.
TEST_F(TrackClockDaemonTest, WhatALateServerDeliversIsKeptNotReplacedBySilence) {
  test::TestDir dir;
  test::EchoMicrophone echo(*daemon_, dir.path());
  ASSERT_TRUE(echo.ready());
  constexpr double kTone = 440;
  test::LoadedModule tone(*daemon_, dir.path(),
                          {"module-sine", "sink=" + daemon_->default_sink(), "frequency=440"});
  ASSERT_TRUE(tone.loaded());
  auto recording = test::TestRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(daemon_->pid(), SIGCONT), 0);
  std::this_thread::sleep_for(2500ms);
  auto tracks = (*recording)->stop();
  ASSERT_TRUE(tracks) << tracks.error();

  for (const auto& [name, track] : {std::pair{"mic", &tracks->mic}, std::pair{"sys", &tracks->sys}}) {
    SCOPED_TRACE(name);
    // From two seconds in: the first data may come late after the start.
    ASSERT_GT(track->size(), 5u * kRecordingRate);
    const std::vector<float> part(track->begin() + 2 * kRecordingRate, track->end());
    const auto tone_in = test::check_tone(part, kRecordingRate, kTone, 0.0);
    std::printf("[ late     ] %s: %s\n", name, tone_in.summary().c_str());
    EXPECT_GT(tone_in.level, 0.05);
    EXPECT_TRUE(tone_in.silences.empty());
    EXPECT_TRUE(tone_in.breaks.empty());
  }
}

}  // namespace
}  // namespace orvane::capture
