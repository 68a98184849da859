// Both tracks on the recording's clock when the sound server or the program falters: a
// server that stops for a while and then delivers what it held back, a microphone whose
// source is suspended while its stream stays open, a recording program that is stopped
// for longer than the server keeps its data. Afterwards each file is as long as the
// recording and a click played into the default sink lands at the same time in both;
// what a late server delivers is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <optional>
#include <tuple>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/loopback_track.h"
#include "capture/mic.h"
#include "capture/pipeline.h"
#include "capture/wav.h"
#include "runtime/spsc_ring.h"
#include "support/pulse_daemon.h"
#include "support/plain_floors.h"
#include "support/pulse_player.h"
#include "support/recording.h"
#include "support/sound_servers.h"
#include "support/freeze_process.h"
#include "support/time_code.h"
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
// that paused as long as a stopped program, goes where its timing says. A server whose
// buffer was full kept the oldest part: that goes on where the track is, and the time it
// lost after it. A figure larger than the buffer is not believed.
TEST(TrackClockTest, OnlyAStreamThatWasStoppedOrFilledIsMovedByItsTiming) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration pause;
    bool filled;
    std::optional<std::int64_t> frames_ago;  // of the next frame; none: not believed
    bool full;
    std::uint64_t written;  // 30 s into the recording
    Resumption placed;
    std::int64_t fresh = 0;  // of frames_ago, captured since the stream delivered again
  };
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kLag = kRate * 80 / 1000, kFar = kRate * 300 / 1000;
  constexpr std::int64_t kKept = 11 * kRate, kFresh = kRate * 40 / 1000;
  const Case cases[] = {
      {"late a second, timing says 300 ms behind", 1s, false, 0, false, 30 * kRate - kFar, {}},
      {"late a second, timing says 300 ms ahead", 1s, false, 0, false, 30 * kRate + kFar, {}},
      {"stopped 20 s, 300 ms lost", 20s, false, 0, false, 30 * kRate - kFar, {.silence = kFar}},
      {"stopped 20 s, 80 ms behind: within the margin", 20s, false, 0, false, 30 * kRate - kLag, {}},
      {"filled while suspended, 80 ms behind", 5s, true, 0, false, 30 * kRate - kLag, {.silence = kLag}},
      {"filled while the server stopped, its catch-up held back", 600ms, true, 0, false, 30 * kRate + kFar,
       {.overlap = kFar}},
      {"stopped 20 s, the server full with the oldest 11 s: they go on, 9 s lost after them", 20s, false, kKept, true,
       10 * kRate, {.kept = kKept, .later = 9 * kRate}},
      {"stopped 20 s, the server full, the newest 40 ms of its figure captured since it was read again: they follow "
       "the 9 s lost", 20s, false, kKept, true, 10 * kRate, {.kept = kKept - kFresh, .later = 9 * kRate}, kFresh},
      {"stopped 20 s, the server not full with 11 s: 9 s lost before them", 20s, false, kKept, false, 10 * kRate,
       {.silence = 9 * kRate}},
      {"stopped 20 s, a figure larger than the buffer: it goes on where it is", 20s, false, std::nullopt, true,
       10 * kRate, {}},
      {"a full server after silence filled its time", 5s, true, kKept, true, 30 * kRate, {.overlap = kKept}},
  };
  for (const auto& c : cases) {
    const auto placed = resumed_after(c.pause, c.filled, 30s, kRate, c.frames_ago, c.full, c.written, c.fresh);
    EXPECT_EQ(placed.silence, c.placed.silence) << c.what;
    EXPECT_EQ(placed.overlap, c.placed.overlap) << c.what;
    EXPECT_EQ(placed.kept, c.placed.kept) << c.what;
    EXPECT_EQ(placed.later, c.placed.later) << c.what;
  }
}

// The time a full server lost goes in right after the delivery that completes what it
// kept, never inside a delivery.
TEST(TrackClockTest, SilenceForLostTimeFollowsTheKeptFrames) {
  struct Case {
    const char* what;
    std::uint64_t after, gap;
    std::vector<std::uint64_t> deliveries;
    std::vector<std::uint64_t> due;  // silence after each delivery
  };
  const Case cases[] = {
      {"nothing waits", 0, 0, {960, 960}, {0, 0}},
      {"after two whole deliveries", 1920, 500, {960, 960, 960}, {0, 500, 0}},
      {"after the delivery that passes the point", 1000, 500, {960, 960, 960}, {0, 500, 0}},
      {"at once when nothing was kept", 0, 500, {960}, {500}},
  };
  for (const auto& c : cases) {
    LaterGap gap;
    gap.set(c.after, c.gap);
    for (std::size_t i = 0; i < c.deliveries.size(); ++i) EXPECT_EQ(gap.passed(c.deliveries[i]), c.due[i]) << c.what << " #" << i;
  }
}

// Silence held for a quiet open stream stays out of the ring and gives way to what the
// stream delivers for its time: all of it where the data comes within `near` of all of
// it, the newest part where the data covers less, and data for earlier time still left
// out. Held silence beyond the limit, or before other silence, goes into the ring.
TEST(TrackClockTest, HeldSilenceGivesWayToWhatTheStreamDeliversForItsTime) {
  struct Case {
    const char* what;
    std::uint64_t held, limit, added_after;  // hold(held, limit), then add(added_after)
    std::uint64_t incoming;                  // give_way(incoming, near = 100)
    std::uint64_t left_out, taken_back, in_ring;
  };
  const Case cases[] = {
      {"data for all of it", 500, 10000, 0, 500, 0, 500, 0},
      {"a little less, the server's timing", 500, 10000, 0, 450, 0, 500, 0},
      {"a little more, the server's timing", 500, 10000, 0, 580, 0, 500, 0},
      {"data also for time before it", 500, 10000, 0, 700, 200, 500, 0},
      {"data for its newest part", 500, 10000, 0, 300, 0, 300, 200},
      {"nothing delivered for its time", 500, 10000, 0, 0, 0, 0, 500},
      {"held past the limit", 500, 300, 0, 300, 0, 300, 200},
      {"other silence after it", 500, 10000, 40, 500, 500, 0, 540},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::SampleRing ring(2000);
    OwedSilence silence;
    std::uint64_t total = c.held + c.added_after;
    silence.hold(c.held, c.limit);
    silence.add(c.added_after);
    EXPECT_EQ(silence.flush(ring), c.limit < c.held || c.added_after > 0);
    if (c.added_after == 0) EXPECT_TRUE(silence.lets_in(ring, 100)) << "only held silence waits: the stream is read";
    EXPECT_EQ(silence.give_way(c.incoming, 100, total), c.left_out);
    EXPECT_EQ(total, c.held + c.added_after - c.taken_back);
    silence.release();
    (void)silence.flush(ring);
    EXPECT_TRUE(silence.empty());
    EXPECT_EQ(ring.available(), c.in_ring);
  }
}

// A stream opened after a loss follows nothing it delivered before: of the silence held
// while it was opening, its first data takes back only the time it covers, by its
// timing, and the rest stays before it. Seen on a loaded machine: a microphone opened
// again after 108 ms of held silence went 87 ms early, with all of it taken back.
TEST(TrackClockTest, ANewStreamsFirstDataTakesBackOnlyTheSilenceItCovers) {
  constexpr std::uint32_t kRate = 1000;
  // The track holds silence up to the clock, its newest kHeld frames held; the new
  // stream's first kFirst frames were captured kAgo frames before now.
  constexpr std::size_t kHeld = 108, kAgo = 21, kFirst = 20;
  const std::vector<float> first(kFirst, 1.0f);
  // Where the first data went in a track, and how much of it is there.
  const auto check = [&](runtime::SampleRing& ring, const char* writer) {
    SCOPED_TRACE(writer);
    std::vector<float> track(2 * kRate);
    track.resize(ring.pop(track));
    const auto at = std::find(track.begin(), track.end(), 1.0f);
    ASSERT_NE(at, track.end()) << "the first data is in the track";
    const auto before = static_cast<std::size_t>(at - track.begin());
    // The clock moves on while the test runs: a few ms later than kRate - kAgo.
    EXPECT_GE(before, kRate - kAgo);
    EXPECT_LE(before, kRate - kAgo + 10);
    EXPECT_EQ(static_cast<std::size_t>(std::count(track.begin(), track.end(), 1.0f)), kFirst);
  };
  {
    auto ring = std::make_shared<runtime::SampleRing>(2 * kRate);
    MonoRingWriter writer(ring, std::make_shared<std::atomic<std::uint64_t>>(0), 1, Clock::now() - 1s, kRate);
    writer.fill(kRate - kHeld);
    writer.fill(kHeld, true);
    writer.align(kAgo);
    writer.push_interleaved(first.data(), first.size());
    writer.finish();
    check(*ring, "microphone");
  }
  {
    auto ring = std::make_shared<runtime::SampleRing>(2 * kRate);
    TrackWriter writer(std::make_shared<std::atomic<std::int64_t>>(0), std::make_shared<std::atomic<std::uint64_t>>(0),
                       Clock::now() - 1s);
    writer.attach(ring, kRate);
    writer.fill(kRate - kHeld);
    writer.fill(kHeld, true);
    writer.align(kAgo);
    const std::size_t stale = writer.admit(first.size());
    EXPECT_EQ(stale, 0u) << "none of the first data is for earlier time";
    writer.push(first.data() + stale, first.size() - stale);
    writer.delivered(first.size() - stale);
    writer.finish();
    check(*ring, "system audio");
  }
}

// The system track's writer never puts sound before silence that still waits for room in
// its ring: it is not let in (can_take) and, pushed all the same (the process-tree
// mix), it is counted as lost rather than put where the silence belongs.
TEST(TrackClockTest, SoundNeverGoesBeforeTheSilenceStillOwed) {
  auto ring = std::make_shared<runtime::SampleRing>(100);
  auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  TrackWriter writer(std::make_shared<std::atomic<std::int64_t>>(0), lost, Clock::now());
  writer.attach(ring, 1000);
  writer.push_silence(180);  // 100 frames go into the ring, 80 wait
  EXPECT_FALSE(writer.can_take(20)) << "80 frames of silence still wait";
  const std::vector<float> sound(20, 1.0f);
  writer.push(sound.data(), sound.size());  // into a full ring: lost, and counted
  EXPECT_EQ(lost->load(), 20u);
  std::vector<float> out(200);
  out.resize(ring->pop(out));  // the mixer reads
  ASSERT_EQ(out.size(), 100u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));

  // With room again, sound pushed goes after the 80 frames still owed: at 200, where the
  // track's count puts it (180 of silence, the 20 lost, then these).
  writer.push(sound.data(), sound.size());
  out.assign(200, -1.0f);
  out.resize(ring->pop(out));
  ASSERT_EQ(out.size(), 100u);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 80, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(out.begin() + 80, out.end(), [](float v) { return v == 1.0f; }));
  EXPECT_EQ(writer.total(), 220u);
}

// A long gap put in just before the stop (a program stopped for longer than a ring holds)
// is the track's to its end: the track's end waits while the mixer reads the ring.
TEST(TrackClockTest, TheSilenceOwedAtTheStopGoesInWhileTheMixerReads) {
  constexpr std::size_t kOwed = 50'000;
  for (const bool mono_writer : {true, false}) {
    SCOPED_TRACE(mono_writer ? "microphone" : "system");
    auto ring = std::make_shared<runtime::SampleRing>(1000);
    auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A minute into the recording: the gap is for time the clock has passed.
    MonoRingWriter mic(ring, lost, 1, Clock::now() - 60s, 1000);
    TrackWriter sys(std::make_shared<std::atomic<std::int64_t>>(0), lost, Clock::now() - 60s);
    sys.attach(ring, 1000);
    const std::vector<float> sound(10, 1.0f);
    mono_writer ? mic.push_interleaved(sound.data(), sound.size()) : sys.push(sound.data(), sound.size());
    mono_writer ? mic.push_silence(kOwed) : sys.push_silence(kOwed);
    std::atomic<bool> done{false};
    std::size_t read = 0, nonzero = 0;
    std::jthread mixer([&] {
      std::vector<float> out(300);
      for (;;) {
        const bool last = done.load();
        const std::size_t n = ring->pop(out);
        read += n;
        nonzero += static_cast<std::size_t>(std::count_if(out.begin(), out.begin() + n, [](float v) { return v != 0; }));
        if (n == 0 && last) return;
        if (n == 0) std::this_thread::sleep_for(1ms);
      }
    });
    mono_writer ? mic.finish() : sys.finish();
    done = true;
    mixer.join();
    EXPECT_EQ(read, kOwed + sound.size());
    EXPECT_EQ(nonzero, sound.size());
    EXPECT_EQ(lost->load(), 0u);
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
  const auto write_instant = [&](const char* name, Clock::time_point at) {
    const auto partial = fs::path(dir) / (std::string(name) + ".partial");
    std::ofstream(partial) << at.time_since_epoch().count() << "\n";
    fs::rename(partial, fs::path(dir) / name);
  };
  write_instant("epoch", (*recording)->epoch());
  write_instant("started", Clock::now());
  // The parent pauses the recording and lets it go on by files of these names; each press
  // is answered with its instant.
  bool paused = false;
  while (!fs::exists(fs::path(dir) / "stop")) {
    if (!paused && fs::remove(fs::path(dir) / "pause")) {
      paused = true;
      write_instant("paused_at", (*recording)->pause(true));
    }
    if (paused && fs::remove(fs::path(dir) / "resume")) {
      paused = false;
      write_instant("resumed_at", (*recording)->pause(false));
    }
    std::this_thread::sleep_for(5ms);
  }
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

  // An instant the recorder wrote (its epoch, a press), once it is there.
  std::expected<Clock::time_point, std::string> instant(const char* name, Clock::duration wait = 30s) {
    for (const auto until = Clock::now() + wait; !fs::exists(dir_ / name);) {
      if (Clock::now() > until) return std::unexpected(std::string("the recorder did not write ") + name);
      std::this_thread::sleep_for(5ms);
    }
    Clock::rep count = 0;
    std::ifstream(dir_ / name) >> count;
    return Clock::time_point(Clock::duration(count));
  }

  // Tells the recorder to pause or go on (a file it looks for), without waiting.
  void tell(const char* what) { std::ofstream(dir_ / what) << what << "\n"; }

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
       [](const Subject& s) { return test::freeze_process(s.daemon.pid()); },
       // The server answers again once it runs.
       [](const Subject& s) { return ::kill(s.daemon.pid(), SIGCONT) == 0 && s.daemon.pactl({"info"}) == 0; }},
      {"the microphone suspended for 5 s", 5s,
       [](const Subject& s) { return s.daemon.pactl({"suspend-source", s.mic, "1"}) == 0; },
       [](const Subject& s) { return s.daemon.pactl({"suspend-source", s.mic, "0"}) == 0; }},
      // Longer than the server keeps a stream's data for a reader that does not read.
      {"the recording program stopped for 20 s", 20s, [](const Subject& s) { return test::freeze_process(s.recorder); },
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

// A server that does not run for a while (a busy machine) delivers what it captured
// afterwards: that sound goes into the tracks where it belongs, none of it replaced by
// silence, also where the server was gone so long that silence was put in meanwhile. A
// steady tone plays into the default sink, which both tracks hear; a plain client of the
// same two sources shows what the server delivered, and the tracks lose none of it.
class LateServerTest : public test::EachServerTest {};

TEST_P(LateServerTest, WhatALateServerDeliversIsKeptNotReplacedBySilence) {
  constexpr double kTone = 440;
  // Shorter and longer than a quiet open stream is waited for before silence goes in.
  for (const auto stop : {Clock::duration(1s), Clock::duration(kQuietOfAnOpenStream + 1500ms)}) {
    SCOPED_TRACE("the server stopped for " + std::to_string(seconds(stop)) + " s");
    test::TestDir dir;
    test::EchoMicrophone echo(*server_, dir.path());
    ASSERT_TRUE(echo.ready());
    const auto tone_file = dir.path() / "tone.wav";
    std::vector<float> tone(static_cast<std::size_t>(test::SoundServer::kSinkRate * 20));
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * kTone * double(i) / test::SoundServer::kSinkRate));
    ASSERT_TRUE(test::write_float_wav(tone_file, tone, test::SoundServer::kSinkRate));
    auto player = server_->play(tone_file, server_->default_sink(), 8s);
    ASSERT_TRUE(player) << player.error();
    auto floors = test::start_floors(*server_, echo.name(), kRecordingRate);
    ASSERT_TRUE(floors) << floors.error();
    auto& mic_floor = floors->mic;
    auto& sys_floor = floors->sys;
    auto recording = test::TestRecording::start(dir.path());
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(3s);
    // How much of the time from the stop on the server did not deliver to a plain client
    // (PipeWire captures nothing while stopped; PulseAudio catches up).
    const auto stopped_at = floors->mark();
    ASSERT_TRUE(test::freeze_process(server_->graph_pid()));
    std::this_thread::sleep_for(stop);
    ASSERT_EQ(::kill(server_->graph_pid(), SIGCONT), 0);
    std::this_thread::sleep_for(2500ms);
    const auto [mic_lost, sys_lost] = floors->not_delivered(stopped_at, Clock::now());
    auto tracks = (*recording)->stop();
    ASSERT_TRUE(tracks) << tracks.error();

    const auto from_onset = [](const std::vector<float>& track) {
      // From two seconds in, or from just after the tone's onset where the first data came
      // later than that (a loaded machine): the tone's onset itself is no break.
      const auto onset = std::find_if(track.begin(), track.end(), [](float s) { return std::abs(s) > 0.02f; });
      const std::size_t onset_at = static_cast<std::size_t>(onset - track.begin());
      const std::size_t from = std::max<std::size_t>(2 * kRecordingRate, onset_at + kRecordingRate / 20);
      return std::pair{onset_at, std::vector<float>(track.begin() + std::min(from, track.size()), track.end())};
    };
    const auto floor_of = [&](const test::PlainRecorder& floor) {
      return test::check_tone(from_onset(floor.between(0, floor.mark())).second, kRecordingRate, kTone, 0.0);
    };
    const auto mic_plain = floor_of(*mic_floor), sys_plain = floor_of(*sys_floor);
    for (const auto& [name, track, plain, lost] : {std::tuple{"mic", &tracks->mic, &mic_plain, mic_lost},
                                                   std::tuple{"sys", &tracks->sys, &sys_plain, sys_lost}}) {
      SCOPED_TRACE(name);
      // The onset must come before the server was stopped, else the stop tests nothing.
      ASSERT_GT(track->size(), 5u * kRecordingRate);
      const auto [onset_at, part] = from_onset(*track);
      ASSERT_LT(onset_at, 3u * kRecordingRate - kRecordingRate / 10) << "the tone's first data came after the server stop";
      const auto tone_in = test::check_tone(part, kRecordingRate, kTone, 0.0);
      std::printf("[ late     ] %s, %s stopped %.1f s: %s; a plain client: %s, %.2f s not delivered\n", name,
                  server_->name(), seconds(stop), tone_in.summary().c_str(), plain->summary().c_str(), lost);
      EXPECT_GT(tone_in.level, 0.05);
      // Silence only for time the server did not deliver, within how far apart a server
      // hands two clients of one source their data on a loaded machine (PipeWire: up to
      // about a quarter of a second seen).
      constexpr double kApart = 0.5;
      EXPECT_LE(tone_in.silent_s(), plain->silent_s() + std::max(lost, 0.0) + kApart);
      // Where the plain client got the tone whole, so does the recording.
      if (plain->silences.empty() && plain->breaks.empty()) {
        EXPECT_TRUE(tone_in.silences.empty());
        EXPECT_TRUE(tone_in.breaks.empty());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachServer, LateServerTest,
                         ::testing::Values(test::ServerKind::pulseaudio, test::ServerKind::pipewire),
                         test::ServerKindName{});

// A recording program stopped while a time-coded signal plays into the default sink,
// which both tracks hear, with the meeting paused on either side of the stop or not.
enum class PauseSide { none, through_the_stop, after_the_stop };
struct StopCase {
  const char* name;
  Clock::duration stop;
  PauseSide pause = PauseSide::none;
  Clock::duration pause_after{};  // how long a pause pressed after the stop lasts
};

class TimeCodedClockTest : public ::testing::TestWithParam<std::tuple<test::ServerKind, StopCase>> {
 protected:
  void SetUp() override {
    const auto kind = std::get<0>(GetParam());
    if (!test::server_available(kind)) GTEST_SKIP() << test::server_name(kind) << " is not installed";
    auto server = test::start_server(kind);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<test::SoundServer> server_;
};

double since(Clock::time_point from, Clock::time_point to) { return seconds(to - from); }

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Each moment of the signal captured while the meeting ran is where it was captured, on
// the recording's clock less the pauses before it, in both tracks; what was captured while
// paused is left out; what the server could not keep while the program was stopped is
// silence in its place; both files are as long as the unpaused recording.
TEST_P(TimeCodedClockTest, EveryMomentLandsWhereItWasCapturedThroughAStoppedProgram) {
  const auto& [kind, c] = GetParam();
  test::TestDir dir;
  test::EchoMicrophone echo(*server_, dir.path());
  ASSERT_TRUE(echo.ready());
  // A stream's first data may come a second or two after it starts (an idle sink's monitor).
  constexpr double kLead = 3.5, kTail = 2.5, kFirstData = 2.5;
  const double played_s = kLead + seconds(c.stop) + seconds(c.pause_after) + kTail + 10.0;
  ASSERT_LT(played_s, test::kSlots * test::kSlotSeconds);
  const auto signal_file = dir.path() / "time-code.wav";
  ASSERT_TRUE(test::write_float_wav(signal_file, test::time_code_signal(test::SoundServer::kSinkRate, played_s),
                                    test::SoundServer::kSinkRate));

  // The signal plays from before the recording starts: its code, not its start, tells
  // when each moment was played.
  auto player = server_->play(signal_file, server_->default_sink());
  ASSERT_TRUE(player) << player.error();
  // Plain clients of the two sources show how much of the time the server itself did not
  // deliver (a PipeWire graph that misses cycles on a loaded machine captures nothing for
  // them): the files need not hold that.
  auto floors = test::start_floors(*server_, echo.name(), kRecordingRate);
  ASSERT_TRUE(floors) << floors.error();
  // Measured from their first data on: a source's first data may come late.
  const auto floor_from = floors->mark_once_both_have_data(10s);
  ASSERT_TRUE(floor_from) << floor_from.error();
  auto recording = ChildRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  const auto epoch = recording->instant("epoch");
  ASSERT_TRUE(epoch) << epoch.error();
  std::this_thread::sleep_for(std::chrono::duration<double>(kLead));

  std::optional<Clock::time_point> paused_at, resumed_at;
  const auto press = [&](const char* what, const char* answer, std::optional<Clock::time_point>& at) {
    recording->tell(what);
    auto instant = recording->instant(answer);
    if (instant) at = *instant;
    return instant.has_value();
  };
  if (c.pause == PauseSide::through_the_stop) ASSERT_TRUE(press("pause", "paused_at", paused_at));
  const auto stopped_at = Clock::now();
  ASSERT_TRUE(test::freeze_process(recording->pid()));
  std::this_thread::sleep_for(c.stop);
  // A pause pressed after the stop waits for the program, which presses it as it goes on.
  if (c.pause == PauseSide::after_the_stop) recording->tell("pause");
  const auto continued_at = Clock::now();
  ASSERT_EQ(::kill(recording->pid(), SIGCONT), 0);
  if (c.pause == PauseSide::through_the_stop) ASSERT_TRUE(press("resume", "resumed_at", resumed_at));
  if (c.pause == PauseSide::after_the_stop) {
    auto at = recording->instant("paused_at");
    ASSERT_TRUE(at) << at.error();
    paused_at = *at;
    std::this_thread::sleep_for(c.pause_after);
    ASSERT_TRUE(press("resume", "resumed_at", resumed_at));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kTail));
  const auto stopping = Clock::now();
  const test::PlainRecorder* plain[2] = {floors->mic.get(), floors->sys.get()};
  const auto not_delivered = floors->not_delivered(*floor_from, stopping);
  auto tracks = recording->stop();
  const auto stopped = Clock::now();
  ASSERT_TRUE(tracks) << tracks.error();

  // The recording's clock: seconds since the epoch; the pause on it, if any.
  const auto at = [&](Clock::time_point t) { return since(*epoch, t); };
  const double pause_from = paused_at ? at(*paused_at) : 1e9, pause_to = resumed_at ? at(*resumed_at) : 1e9;
  const double paused_s = std::max(0.0, pause_to - pause_from);
  const auto unpaused = [&](double capture) {
    return capture < pause_from ? capture : capture < pause_to ? std::nan("") : capture - paused_s;
  };

  std::string summary;
  std::optional<double> offsets[2];
  int index = 0;
  for (const auto& [name, track] : {std::pair{"mic", &tracks->mic}, std::pair{"sys", &tracks->sys}}) {
    SCOPED_TRACE(name);
    const test::PlainRecorder& floor = *plain[index];
    const auto found = test::find_slots(*track, kRecordingRate);
    // Where the plain client of the same source received each slot: what the server
    // delivered, and when, once a loaded machine has delayed the player or made the graph
    // skip cycles. A slot belongs where the plain client puts it, on the recording's clock.
    const auto delivered = test::slot_places(test::find_slots(floor.between(0, floor.mark()), kRecordingRate));
    // Where slot 0 was captured, and how the plain client's stream lies on the recording's
    // clock, from the slots before the stop (and before any pause).
    std::vector<double> early, apart;
    for (const auto& f : found) {
      if (f.at >= at(stopped_at) - 0.3 || f.at >= pause_from - 0.3) continue;
      early.push_back(f.at - f.slot * test::kSlotSeconds);
      if (delivered[f.slot]) apart.push_back(f.at - *delivered[f.slot]);
    }
    ASSERT_GE(early.size(), 5u) << "the signal was not heard before the stop: " << found.size() << " slots found, the first "
                                << (found.empty() ? -1 : found.front().slot) << " at "
                                << (found.empty() ? -1.0 : found.front().at) << " s, the stop at " << at(stopped_at)
                                << " s";
    ASSERT_GE(apart.size(), 5u) << "the plain client did not hear the signal before the stop";
    const double origin = median(early), shift = median(apart);
    offsets[index++] = origin;
    const test::DeliveredClock clock{delivered, shift};

    int misplaced = 0, while_paused = 0;
    double worst = 0;
    std::vector<bool> seen(test::kSlots, false);
    for (const auto& f : found) {
      // A slot the plain client lost is judged by its neighbours either side of the loss:
      // the place nearest to where it landed. Its error is NaN where that place is paused.
      std::optional<std::pair<double, double>> judged;  // error, where it was captured
      const auto cost = [](double e) { return std::isnan(e) ? kInStep : std::abs(e); };
      for (const double c : clock.captured(f.slot)) {
        const double e = f.at - unpaused(c);
        if (!judged || cost(e) < cost(judged->first)) judged = {e, c};
      }
      if (!judged) continue;  // neither the plain client nor a neighbour has it
      const auto [error, captured] = *judged;
      // A slot cut by a press is found on whichever side of it; its part kept goes on.
      const bool at_a_press = std::abs(captured - pause_from) < 0.15 || std::abs(captured - pause_to) < 0.15;
      if (std::isnan(error)) {
        if (!at_a_press) ++while_paused;
        continue;
      }
      if (std::abs(error) > kInStep && !at_a_press) {
        if (std::abs(error) > std::abs(worst)) worst = error;
        if (misplaced++ < 3) {
          ADD_FAILURE() << "slot " << f.slot << " (captured at " << captured << " s) is at " << f.at << " s, not at "
                        << f.at - error << " s";
        }
      }
      seen[f.slot] = true;
    }
    // Every slot the plain client received while the program ran and the meeting was not
    // paused is there. The slots it did not receive are the server's loss: no more of
    // them than the time it was not delivered covers.
    // What the plain client had not been delivered by the stop (a server still behind after
    // a long stop) may be missing from the end of the track as well.
    const double lost = not_delivered[index - 1];
    int expected_slots = 0, missing = 0, not_received = 0;
    std::string missing_slots;
    for (int k = 0; k < test::kSlots; ++k) {
      const double code = origin + k * test::kSlotSeconds;
      const double captured = delivered[k] ? *delivered[k] + shift : code;
      const bool running = (captured > kFirstData && captured < at(stopped_at) - 0.3) ||
                           (captured > at(continued_at) + 1.0 && captured < at(stopping) - 0.5 - lost);
      const bool near_pause = captured > pause_from - 0.3 && captured < pause_to + 0.3;
      if (!running || near_pause || code > origin + played_s - 0.5) continue;
      if (!delivered[k]) {
        ++not_received;
        continue;
      }
      ++expected_slots;
      if (!seen[k] && missing++ < 5) {
        char where[96];
        std::snprintf(where, sizeof where, "%s%d (captured at %.2f s)", missing > 1 ? ", " : "", k, captured);
        missing_slots += where;
      }
    }
    const double length = track->size() / double(kRecordingRate);
    char line[320];
    std::snprintf(line, sizeof line, " %s %.2f s, %zu slots found, %d misplaced (worst %+.2f s), %d of %d missing, %d "
                  "captured while paused, %.2f s not delivered to a plain client (%d slots), its stream %+.2f s;", name,
                  length, found.size(), misplaced, worst, missing, expected_slots, while_paused, lost, not_received,
                  shift);
    summary += line;
    EXPECT_EQ(misplaced, 0) << "worst " << worst << " s";
    EXPECT_EQ(missing, 0) << "missing slots: " << missing_slots;
    EXPECT_EQ(while_paused, 0);
    // A lost stretch cuts into at most one slot on either side of it.
    EXPECT_LE(not_received, std::ceil(lost / test::kSlotSeconds) + 2) << "the plain client missed more than it lost";
    EXPECT_GE(length, at(stopping) - paused_s - kInStep - lost);
    EXPECT_LE(length, at(stopped) - paused_s + kInStep);
  }
  std::printf("[ clock    ] %s, %s: recording %.2f..%.2f s, paused %.2f s;%s\n", test::server_name(kind), c.name,
              at(stopping) - paused_s, at(stopped) - paused_s, paused_s, summary.c_str());
  ASSERT_TRUE(offsets[0] && offsets[1]);
  EXPECT_NEAR(*offsets[0], *offsets[1], kInStep) << "the two tracks place the signal apart";
}

const StopCase kStopCases[] = {
    {"stopped 5 s", 5s},
    {"stopped 20 s", 20s},
    // Longer than the rings hold.
    {"stopped 90 s", 90s},
    {"paused, stopped 20 s, continued, resumed", 20s, PauseSide::through_the_stop},
    {"stopped 20 s, paused as it continued, resumed 10 s later", 20s, PauseSide::after_the_stop, 10s},
};

INSTANTIATE_TEST_SUITE_P(
    EachServer, TimeCodedClockTest,
    ::testing::Combine(::testing::Values(test::ServerKind::pulseaudio, test::ServerKind::pipewire),
                       ::testing::ValuesIn(kStopCases)),
    [](const auto& info) {
      const auto& c = std::get<1>(info.param);
      std::string name = std::string(test::server_name(std::get<0>(info.param))) + "_";
      for (const char* p = c.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
}  // namespace orvane::capture
