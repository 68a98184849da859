#include "capture/mixer.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

// A clock that lets a test run the mixer in lock-step: every idle sleep blocks until the
// test wakes it, so "the mixer sleeps" means "it has dealt with everything pushed so far".
class StepClock final : public runtime::Clock {
 public:
  std::int64_t now_unix_ms() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_).count();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(now_);
  }
  bool sleep_for(std::chrono::steady_clock::duration, std::stop_token) override {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= ticket; });
    return true;
  }

  // Waits (up to 5 s of real time) until the code under test sleeps.
  bool wait_asleep() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ > released_; });
  }
  // Moves time on and wakes the sleeper.
  void wake(std::chrono::steady_clock::duration advance = 0s) {
    std::lock_guard lock(mutex_);
    now_ += advance;
    ++released_;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::duration now_{0};
  std::uint64_t entered_ = 0;
  std::uint64_t released_ = 0;
};

std::vector<float> read_track(const std::filesystem::path& path) {
  auto audio = read_wav(path);
  EXPECT_TRUE(audio.has_value()) << audio.error();
  return audio ? audio->samples : std::vector<float>{};
}

std::vector<float> filled(std::size_t n, float value) { return std::vector<float>(n, value); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// One mixer thread over two hand-filled rings, as the meeting start runs it.
class MixerRun {
  StepClock* step_;

 public:
  // `step` null: the mixer runs on the system clock.
  // `pauses`: the pause presses the mixer goes by, on the clock of tracks that start at
  // its epoch; none: the flag alone.
  MixerRun(const test::TestDir& dir, std::uint32_t mic_rate, std::uint32_t sys_rate, StepClock* step,
           std::shared_ptr<const PauseTimeline> pauses = nullptr)
      : step_(step),
        mic_path(dir / "m_mic.wav"),
        sys_path(dir / "m_sys.wav"),
        mic_ring(std::make_shared<runtime::SampleRing>(mic_rate * 60)),
        sys_ring(std::make_shared<runtime::SampleRing>(sys_rate * 60)),
        paused(std::make_shared<std::atomic<bool>>(false)) {
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    auto [level_tx, level_rx] = runtime::watch(AudioLevels{});
    stop_sender.emplace(std::move(stop_tx));
    levels.emplace(std::move(level_rx));
    auto files = open_recording_files(mic_path, sys_path);
    if (!files) {
      ADD_FAILURE() << files.error();
      return;
    }
    // The thread holds copies only, so that a thread left behind by a failed test touches
    // nothing of this object.
    thread = std::thread([mic_rate, sys_rate, step, mic = mic_ring, sys = sys_ring, paused = MixerPause(paused, pauses),
                          files = std::move(*files), stop_rx = std::move(stop_rx), level_tx = std::move(level_tx),
                          done = std::move(done)]() mutable {
      runtime::SystemClock system;
      run_mixer(sys, mic, mic_rate, sys_rate, std::move(level_tx), std::move(files), std::move(stop_rx), paused,
                step ? static_cast<runtime::Clock&>(*step) : system);
      done.set_value();
    });
  }
  // A test that ended early still stops the thread: a closed stop channel ends it.
  ~MixerRun() {
    stop_sender.reset();
    if (step_) step_->wake();
    (void)finished();
  }

  // True once the mixer thread has returned (waits up to 5 s).
  bool finished() {
    if (!thread.joinable()) return true;
    if (done_future.wait_for(5s) != std::future_status::ready) {
      thread.detach();  // leave the test rather than hang it
      return false;
    }
    thread.join();
    return true;
  }

  std::filesystem::path mic_path, sys_path;
  std::shared_ptr<runtime::SampleRing> mic_ring, sys_ring;
  std::shared_ptr<std::atomic<bool>> paused;
  std::optional<runtime::OneshotSender<std::monostate>> stop_sender;
  std::optional<runtime::WatchReceiver<AudioLevels>> levels;

 private:
  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  std::thread thread;
};

struct RatePair {
  std::uint32_t mic;
  std::uint32_t sys;
};

// Two seconds of a 1 kHz tone on both tracks at their capture rates give two seconds at
// 16 kHz in each file, the tone intact (10 ms late); a part chunk left at the stop stays out.
TEST(MixerTest, WritesBothTracksResampledToSixteenKilohertz) {
  for (const RatePair rates : {RatePair{48000, 44100}, RatePair{16000, 22050}}) {
    SCOPED_TRACE(testing::Message() << "mic " << rates.mic << ", sys " << rates.sys);
    test::TestDir dir;
    auto tone = [](std::uint32_t rate, double amplitude) {
      std::vector<float> v(2 * rate + rate / 100);  // 2 s and half a chunk
      for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
      return v;
    };
    MixerRun run(dir, rates.mic, rates.sys, nullptr);
    run.mic_ring->push(tone(rates.mic, 0.5));
    run.sys_ring->push(tone(rates.sys, 0.25));
    run.stop_sender->send({});
    ASSERT_TRUE(run.finished());

    for (const auto& [path, rate, amplitude] :
         {std::tuple{run.mic_path, rates.mic, 0.5}, std::tuple{run.sys_path, rates.sys, 0.25}}) {
      const std::vector<float> track = read_track(path);
      ASSERT_EQ(track.size(), 32000u);
      const double delay = rate == 16000 ? 0.0 : 160.0;
      double worst = 0;
      for (std::size_t m = 400; m < track.size(); ++m) {
        const double t = (static_cast<double>(m) - delay) / 16000.0;
        worst = std::max(worst, std::abs(track[m] - amplitude * std::sin(2 * std::numbers::pi * 1000.0 * t)));
      }
      EXPECT_LT(worst, 1e-4);
    }
    EXPECT_EQ(run.mic_ring->available(), rates.mic / 100);
  }
}

// With the presses' times, a pause is applied by when each chunk was captured, not by
// when the mixer reads it: a program that was stopped reads its stopped time afterwards,
// after a resume or a pause pressed since.
TEST(MixerTest, WhatWasCapturedWhilePausedIsLeftOutWheneverTheMixerReadsIt) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> presses;  // pause, go on, ... after the epoch
    std::vector<std::pair<float, std::size_t>> kept; // value and length in ms, of 0.1, 0.2, 0.3 a second each
  };
  const Case cases[] = {
      {"paused over the second second, read after the resume", {1000ms, 2000ms}, {{0.1f, 1000}, {0.3f, 1000}}},
      {"paused after all three were captured, read while paused", {3000ms}, {{0.1f, 1000}, {0.2f, 1000}, {0.3f, 1000}}},
      {"paused from the start, resumed after two, read after", {0ms, 2000ms}, {{0.3f, 1000}}},
      {"paused in the middle of a second, read while paused", {1500ms}, {{0.1f, 1000}, {0.2f, 500}}},
  };
  constexpr std::uint32_t kRate = 16000;  // passes through: samples stay recognisable
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestDir dir;
    StepClock clock;
    const CaptureEpoch epoch = std::chrono::steady_clock::now();
    auto pauses = std::make_shared<PauseTimeline>(epoch);
    for (std::size_t i = 0; i < c.presses.size(); ++i) pauses->mark(i % 2 == 0, epoch + c.presses[i]);
    MixerRun run(dir, kRate, kRate, &clock, pauses);
    run.paused->store(c.presses.size() % 2 == 1);  // the flag as the mixer reads
    ASSERT_TRUE(clock.wait_asleep());
    for (const float v : {0.1f, 0.2f, 0.3f}) {
      run.mic_ring->push(filled(kRate, v));
      run.sys_ring->push(filled(kRate, v));
    }
    run.stop_sender->send({});
    clock.wake();
    ASSERT_TRUE(run.finished());
    std::vector<float> expected;
    for (const auto& [v, ms] : c.kept) expected.insert(expected.end(), kRate * ms / 1000, v);
    EXPECT_EQ(read_track(run.mic_path), expected);
    EXPECT_EQ(read_track(run.sys_path), expected);
  }
}

TEST(MixerTest, PausedAudioIsDrainedButNeverWrittenAlsoAtTheStop) {
  test::TestDir dir;
  StepClock clock;
  MixerRun run(dir, 16000, 16000, &clock);  // 16 kHz passes through: samples stay recognisable
  ASSERT_TRUE(clock.wait_asleep());

  run.mic_ring->push(filled(640, 0.1f));
  run.sys_ring->push(filled(320, 0.1f));
  clock.wake();
  ASSERT_TRUE(clock.wait_asleep());

  run.paused->store(true);
  run.mic_ring->push(filled(960, 0.2f));
  run.sys_ring->push(filled(960, 0.2f));
  clock.wake(3s);
  ASSERT_TRUE(clock.wait_asleep());
  EXPECT_EQ(run.mic_ring->available(), 0u);  // drained during the pause, so nothing piles up
  EXPECT_EQ(run.sys_ring->available(), 0u);

  run.paused->store(false);
  run.mic_ring->push(filled(320, 0.3f));
  clock.wake();
  ASSERT_TRUE(clock.wait_asleep());

  run.paused->store(true);  // stop while paused: the last drain is dropped too
  run.mic_ring->push(filled(320, 0.4f));
  run.sys_ring->push(filled(320, 0.4f));
  run.stop_sender->send({});
  clock.wake();
  ASSERT_TRUE(run.finished());

  EXPECT_EQ(read_track(run.mic_path), concat({filled(640, 0.1f), filled(320, 0.3f)}));
  EXPECT_EQ(read_track(run.sys_path), filled(320, 0.1f));
}

// The stop sender dropped without a signal (its holder gone) must not leave the thread
// running and the files unfinished.
TEST(MixerTest, DroppedStopSenderStopsAndFinalisesLikeASignal) {
  test::TestDir dir;
  MixerRun run(dir, 48000, 16000, nullptr);
  run.mic_ring->push(filled(960 * 5, 0.5f));
  run.sys_ring->push(filled(320 * 7, 0.5f));
  run.stop_sender.reset();
  ASSERT_TRUE(run.finished());
  // Finalised lengths, not the zeros of an abandoned file.
  std::ifstream in(run.sys_path, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), kWavHeaderBytes + 320 * 7 * 4);
  const auto header = recording_wav_header(320 * 7 * 4);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
  EXPECT_EQ(read_track(run.mic_path).size(), 320u * 5);
  // The level channel closes with the mixer (after any levels it published).
  auto level = run.levels->changed_for(1s);
  while (level) level = run.levels->changed_for(1s);
  EXPECT_EQ(level.error(), runtime::RecvError::closed);
}

TEST(MixerTest, PublishesLevelsEveryQuarterSecondIgnoringNonFiniteSamples) {
  test::TestDir dir;
  StepClock clock;
  MixerRun run(dir, 16000, 16000, &clock);
  ASSERT_TRUE(clock.wait_asleep());

  // Samples arrive, but a quarter second has not passed yet: nothing is published.
  std::vector<float> mic = filled(320, 0.5f);
  mic[3] = std::numeric_limits<float>::quiet_NaN();
  mic[200] = std::numeric_limits<float>::infinity();
  run.mic_ring->push(mic);
  run.sys_ring->push(filled(320, 0.25f));
  clock.wake(100ms);
  ASSERT_TRUE(clock.wait_asleep());
  EXPECT_FALSE(run.levels->changed_for(0s).has_value());

  // 250 ms on, the next samples publish the RMS of everything since the start.
  run.mic_ring->push(filled(320, 0.5f));
  run.sys_ring->push(filled(320, 0.25f));
  clock.wake(150ms);
  ASSERT_TRUE(clock.wait_asleep());
  auto first = run.levels->changed_for(0s);
  ASSERT_TRUE(first.has_value());
  EXPECT_FLOAT_EQ(first->rms_system, 0.25f);
  EXPECT_FLOAT_EQ(first->rms_mic, static_cast<float>(std::sqrt(638 * 0.25 / 640)));

  // A window in which only the system track delivered: the microphone reads 0.
  run.sys_ring->push(filled(640, 0.5f));
  clock.wake(300ms);
  ASSERT_TRUE(clock.wait_asleep());
  auto second = run.levels->changed_for(0s);
  ASSERT_TRUE(second.has_value());
  EXPECT_FLOAT_EQ(second->rms_system, 0.5f);
  EXPECT_EQ(second->rms_mic, 0.0f);

  // Time passing without audio publishes nothing.
  clock.wake(1s);
  ASSERT_TRUE(clock.wait_asleep());
  EXPECT_FALSE(run.levels->changed_for(0s).has_value());

  run.stop_sender->send({});
  clock.wake();
  ASSERT_TRUE(run.finished());
  // The non-finite samples reached the file as silence.
  const std::vector<float> track = read_track(run.mic_path);
  ASSERT_EQ(track.size(), 640u);
  EXPECT_EQ(track[3], 0.0f);
  EXPECT_EQ(track[200], 0.0f);
  EXPECT_EQ(track[4], 0.5f);
}

// A crash mid-recording must not cost the whole file: within about a second of being
// captured, samples are in the file with a header that counts them.
TEST(MixerTest, HeaderIsRefreshedWhileRecordingSoACrashLosesOnlySeconds) {
  test::TestDir dir;
  StepClock clock;
  MixerRun run(dir, 16000, 16000, &clock);
  ASSERT_TRUE(clock.wait_asleep());

  run.mic_ring->push(filled(16000, 0.5f));
  clock.wake(500ms);
  ASSERT_TRUE(clock.wait_asleep());
  run.mic_ring->push(filled(320, 0.5f));
  clock.wake(600ms);
  ASSERT_TRUE(clock.wait_asleep());

  // Read while the mixer still runs, as after a crash.
  std::ifstream in(run.mic_path, std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), kWavHeaderBytes + 16320 * 4);
  const auto header = recording_wav_header(16320 * 4);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), reinterpret_cast<const std::uint8_t*>(bytes.data())));

  run.stop_sender->send({});
  clock.wake();
  ASSERT_TRUE(run.finished());
}

TEST(MixerTest, FilesThatCannotBeCreatedAreReportedBeforeAnythingRuns) {
  test::TestDir dir;
  const auto missing = dir / "no-such-dir";

  auto mic_fails = open_recording_files(missing / "a_mic.wav", dir / "a_sys.wav");
  ASSERT_FALSE(mic_fails.has_value());
  EXPECT_EQ(mic_fails.error(),
            "Failed to open mic WAV writer at " + (missing / "a_mic.wav").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "a_sys.wav"));

  auto sys_fails = open_recording_files(dir / "b_mic.wav", missing / "b_sys.wav");
  ASSERT_FALSE(sys_fails.has_value());
  EXPECT_EQ(sys_fails.error(),
            "Failed to open sys WAV writer at " + (missing / "b_sys.wav").string() + ": No such file or directory");
  std::ifstream in(dir / "b_mic.wav", std::ios::binary);
  std::vector<char> bytes(std::istreambuf_iterator<char>(in), {});
  const auto empty = recording_wav_header(0);  // a valid track of zero samples
  ASSERT_EQ(bytes.size(), kWavHeaderBytes);
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), reinterpret_cast<const std::uint8_t*>(bytes.data())));

  // The routine that opens its own files returns at once on such a failure, without
  // waiting for a stop, and closes the level channel.
  auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
  auto [level_tx, level_rx] = runtime::watch(AudioLevels{});
  auto ring = std::make_shared<runtime::SampleRing>(48000);
  run_mixer(ring, ring, 48000, 48000, std::move(level_tx), missing / "c_mic.wav", dir / "c_sys.wav",
            std::move(stop_rx), std::make_shared<std::atomic<bool>>(false));
  auto level = level_rx.changed_for(0s);
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error(), runtime::RecvError::closed);
  EXPECT_FALSE(std::filesystem::exists(dir / "c_sys.wav"));
}

}  // namespace
}  // namespace orvane::capture
