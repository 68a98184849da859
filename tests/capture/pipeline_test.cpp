#include "capture/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/bounded.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

// Threads of this process that carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(CaptureLayoutTest, RefusesRatesTooLowForTwentyMillisecondChunksAndNoChannels) {
  EXPECT_TRUE(capture_layout_problem(0, 2).has_value());
  EXPECT_TRUE(capture_layout_problem(49, 2).has_value());
  EXPECT_EQ(capture_layout_problem(50, 1), std::nullopt);
  EXPECT_EQ(capture_layout_problem(48000, 6), std::nullopt);
  EXPECT_TRUE(capture_layout_problem(48000, 0).has_value());
}

class PipelineDaemonTest : public test::PulseDaemonSuite<PipelineDaemonTest> {};

TEST_F(PipelineDaemonTest, EachTrackGetsItsOwnSpeechAndNotTheOther) {
  test::TestDir dir;
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  auto pipeline = start_capture(tx);
  ASSERT_TRUE(pipeline) << pipeline.error();
  EXPECT_EQ(pipeline->mic_sample_rate, test::PulseDaemon::kMicRate);
  EXPECT_EQ(pipeline->sys_sample_rate, test::PulseDaemon::kSinkRate);
  ASSERT_TRUE(pipeline->mic_stream && pipeline->loopback && pipeline->mic_lost && pipeline->sck_lost &&
              pipeline->last_buffer_ms);
  EXPECT_EQ(threads_named("wasapi-loopback"), 1);
  ASSERT_TRUE(test::wait_for_samples(*pipeline->mic_consumer, 5s));
  test::wait_for_samples(*pipeline->sys_consumer, 1s);

  const auto mic_wav = dir / "mic.wav", sys_wav = dir / "sys.wav";
  ASSERT_TRUE(test::speak_to_wav("hello from the person at this computer", mic_wav));
  ASSERT_TRUE(test::speak_to_wav("seven other unrelated words come from elsewhere", sys_wav));
  auto mic_player = daemon_->play(mic_wav, daemon_->mic_sink());
  auto sys_player = daemon_->play(sys_wav, daemon_->default_sink());
  ASSERT_TRUE(mic_player && sys_player);

  std::vector<float> mic, sys;
  std::vector<float> chunk(4096);
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    while (const auto n = pipeline->mic_consumer->pop(chunk)) mic.insert(mic.end(), chunk.begin(), chunk.begin() + n);
    while (const auto n = pipeline->sys_consumer->pop(chunk)) sys.insert(sys.end(), chunk.begin(), chunk.begin() + n);
    std::this_thread::sleep_for(10ms);
  }
  pipeline->loopback.reset();
  pipeline->mic_stream.reset();
  EXPECT_EQ(threads_named("wasapi-loopback"), 0);

  auto mic_at_mic = test::read_mono(mic_wav, test::PulseDaemon::kMicRate);
  auto sys_at_mic = test::read_mono(sys_wav, test::PulseDaemon::kMicRate);
  auto mic_at_sys = test::read_mono(mic_wav, test::PulseDaemon::kSinkRate);
  auto sys_at_sys = test::read_mono(sys_wav, test::PulseDaemon::kSinkRate);
  ASSERT_TRUE(mic_at_mic && sys_at_mic && mic_at_sys && sys_at_sys);
  EXPECT_GT(test::peak_correlation(mic, *mic_at_mic), 0.8);
  EXPECT_LT(test::peak_correlation(mic, *sys_at_mic), 0.3);
  EXPECT_GT(test::peak_correlation(sys, *sys_at_sys), 0.8);
  EXPECT_LT(test::peak_correlation(sys, *mic_at_sys), 0.3);
  EXPECT_EQ(pipeline->mic_lost->load(), 0u);
  EXPECT_EQ(pipeline->sck_lost->load(), 0u);
  EXPECT_GT(pipeline->last_buffer_ms->load(), 0);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::empty);
}

// A device of 40 Hz is refused at the start, whichever track it would feed; a refused
// microphone also stops and joins the system-audio thread that had already started.
TEST_F(PipelineDaemonTest, RefusesDevicesWithUnusableRates) {
  ASSERT_EQ(daemon_->pactl({"load-module", "module-null-sink", "sink_name=slow", "rate=40", "channels=1"}), 0);
  ASSERT_EQ(daemon_->pactl({"load-module", "module-remap-source", "source_name=slow_mic", "master=slow.monitor"}), 0);

  ASSERT_EQ(daemon_->pactl({"set-default-source", "slow_mic"}), 0);
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  auto mic_refused = start_capture(tx);
  ASSERT_FALSE(mic_refused);
  EXPECT_TRUE(mic_refused.error().starts_with("Failed to get default mic input config: unusable sample rate 40 Hz"))
      << mic_refused.error();
  EXPECT_EQ(threads_named("wasapi-loopback"), 0);  // the started loopback was joined
  ASSERT_EQ(daemon_->pactl({"set-default-source", daemon_->virtual_mic()}), 0);

  ASSERT_EQ(daemon_->pactl({"set-default-sink", "slow"}), 0);
  auto sys_refused = start_capture(tx);
  ASSERT_FALSE(sys_refused);
  EXPECT_TRUE(sys_refused.error().starts_with("mix format: unusable sample rate 40 Hz")) << sys_refused.error();
  ASSERT_EQ(daemon_->pactl({"set-default-sink", daemon_->default_sink()}), 0);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::empty);
}

}  // namespace
}  // namespace orvane::capture
