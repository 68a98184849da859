#include "capture/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/error_forwarder.h"
#include "runtime/bounded.h"
#include "support/pulse_daemon.h"
#include "support/pulse_player.h"
#include "support/recording.h"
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

// Before a stream's first samples the track gets silence up to where they were captured,
// or, when it already holds that time (filled while nothing came), leaves out as many of
// them.
TEST(LeadingSilenceTest, PutsAStreamsFirstSampleWhereItWasCaptured) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t rate;
    std::uint64_t queued, written, silence, overlap;
  };
  const Case cases[] = {
      {"first data at once", 0ms, 48000, 0, 0, 0, 0},
      {"an idle sink's first data a second late", 1100ms, 44100, 882, 0, 48510 - 882, 0},
      {"data queued for longer than the wait", 50ms, 48000, 4800, 0, 0, 4800 - 2400},
      {"silence already put in for part of the wait", 1s, 48000, 960, 40000, 48000 - 960 - 40000, 0},
      {"the track already ahead of the clock", 1s, 48000, 960, 50000, 0, 50960 - 48000},
      {"filled up to the clock while the first data waited", 2s, 48000, 4800, 96000, 0, 4800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_silence_frames(c.elapsed, c.rate, c.queued, c.written), c.silence) << c.what;
    EXPECT_EQ(leading_overlap_frames(c.elapsed, c.rate, c.queued, c.written), c.overlap) << c.what;
  }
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
  EXPECT_EQ(threads_named("pulse-loopback"), 1);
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
  EXPECT_EQ(threads_named("pulse-loopback"), 0);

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
  EXPECT_EQ(threads_named("pulse-loopback"), 0);  // the started loopback was joined
  ASSERT_EQ(daemon_->pactl({"set-default-source", daemon_->virtual_mic()}), 0);

  ASSERT_EQ(daemon_->pactl({"set-default-sink", "slow"}), 0);
  auto sys_refused = start_capture(tx);
  ASSERT_FALSE(sys_refused);
  EXPECT_TRUE(sys_refused.error().starts_with("mix format: unusable sample rate 40 Hz")) << sys_refused.error();
  ASSERT_EQ(daemon_->pactl({"set-default-sink", daemon_->default_sink()}), 0);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::empty);
}

// One click played into the default sink must sit at the same place in both files, the
// microphone being a source made of that sink's monitor: the tracks start together,
// however late each stream delivers its first data (an idle null sink takes up to two
// seconds, a loaded machine reads it late). Both streams get the click from one render of
// the server, so where it lands depends on the program alone. (Played into two sinks, the
// click would start when each sink's own thread next renders, and on a loaded machine
// those renders are hundreds of milliseconds apart.)
TEST_F(PipelineDaemonTest, BothTracksStartAtTheSameInstant) {
  test::TestDir dir;
  test::EchoMicrophone echo(*daemon_, dir.path());
  ASSERT_TRUE(echo.ready());

  auto recording = test::TestRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  std::this_thread::sleep_for(1s);
  auto played = test::play_together(
      {{daemon_->default_sink(), test::PulseDaemon::kSinkRate, 2, test::click(test::PulseDaemon::kSinkRate, 2, 0.05, 0.3)}});
  ASSERT_TRUE(played) << played.error();
  std::this_thread::sleep_for(300ms);
  auto tracks = (*recording)->stop();
  ASSERT_TRUE(tracks) << tracks.error();

  const auto needle = test::click(16000, 1, 0.0, 0.03);
  const auto in_sys = test::best_alignment(tracks->sys, needle);
  const auto in_mic = test::best_alignment(tracks->mic, needle);
  EXPECT_GT(in_sys.correlation, 0.8);
  EXPECT_GT(in_mic.correlation, 0.8);
  const double sys_ms = in_sys.lag / 16.0, mic_ms = in_mic.lag / 16.0;
  std::printf("[ click    ] sys %.1f ms, mic %.1f ms, mic - sys %.1f ms\n", sys_ms, mic_ms, mic_ms - sys_ms);
  EXPECT_NEAR(mic_ms, sys_ms, 50.0);
}

// Plugging in a headset or choosing another output makes another sink the default; the
// system track moves to its monitor (the track keeps its rate, the server converts).
class FollowDefaultSinkTest : public test::PulseDaemonSuite<FollowDefaultSinkTest> {};

TEST_F(FollowDefaultSinkTest, SystemAudioMovesToTheNewDefaultSinkWithinASecond) {
  test::TestDir dir;
  const std::string headset = "orvane_headset";
  ASSERT_EQ(daemon_->pactl({"load-module", "module-null-sink", "sink_name=" + headset, "rate=44100", "channels=1"}), 0);
  const auto tone = dir / "tone.wav";
  ASSERT_EQ(test::pulse_detail::run({"sox", "-n", "-r", "48000", "-c", "2", tone.string(), "synth", "10", "sine", "440",
                                     "vol", "0.5"}),
            0);
  // Players that ask for a short latency, as call applications do: a null sink rendering
  // for a player that asks for none works in two-second blocks, and a new listener of its
  // monitor hears nothing until the next block (hardware sinks rewind instead).
  const auto player = [&](const std::string& sink) {
    auto pid = test::pulse_detail::spawn({"paplay", "--server=" + daemon_->server(), "--latency-msec=20", "-d", sink,
                                          tone.string()});
    EXPECT_TRUE(pid) << pid.error();
    return test::ChildProcess(pid.value_or(-1));
  };

  ::testing::internal::CaptureStderr();
  auto recording = test::TestRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  auto old_sink_player = player(daemon_->default_sink());
  auto new_sink_player = player(headset);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(daemon_->pactl({"set-default-sink", headset}), 0);
  std::this_thread::sleep_for(300ms);
  old_sink_player = test::ChildProcess();  // from now on only the new default plays the tone
  std::this_thread::sleep_for(2500ms);
  auto tracks = (*recording)->stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tracks) << tracks.error();
  // The server may have moved the sink's own rate to the player's; the track keeps its.
  EXPECT_THAT(log, ::testing::ContainsRegex("\\[loopback\\] default playback device is now orvane_headset: capturing "
                                            "orvane_headset\\.monitor \\([0-9]+ Hz, 1 ch\\) at 48000 Hz"));
  EXPECT_EQ((*recording)->errors().try_recv().error(), runtime::RecvError::empty);

  // 20 ms windows of the system track: where the tone is.
  constexpr std::size_t kWindow = 320;
  std::vector<bool> tone_in;
  for (std::size_t at = 0; at + kWindow <= tracks->sys.size(); at += kWindow) {
    double sum = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += double(tracks->sys[i]) * tracks->sys[i];
    tone_in.push_back(std::sqrt(sum / kWindow) > 0.05);
  }
  const auto first = std::find(tone_in.begin(), tone_in.end(), true);
  ASSERT_NE(first, tone_in.end()) << "no tone in the system track";
  std::size_t longest_gap = 0, gap = 0;
  for (auto it = first; it != tone_in.end(); ++it) {
    gap = *it ? 0 : gap + 1;
    longest_gap = std::max(longest_gap, gap);
  }
  std::printf("[ follow   ] longest silence after the tone began: %zu ms\n", longest_gap * 20);
  EXPECT_LE(longest_gap * 20, 1000u) << "the tone goes on in the file after at most a second";
  // A track left on the old sink is silent here. A player starved of CPU on a loaded
  // machine drops some of its 20 ms blocks, so a majority of the windows is asked for,
  // not all of them.
  const std::size_t last_second = std::count(tone_in.end() - 50, tone_in.end(), true);
  EXPECT_GE(last_second, 30u) << "the tone of the new default is in the file to the end";
}

// The microphone is unplugged during a recording and plugged in again a few seconds later
// (its module unloaded and loaded again): the page is told once, as before, the gap is
// silence, and what is said after the return is in the file, which runs as long as the
// system track.
class MicComesBackTest : public test::PulseDaemonSuite<MicComesBackTest> {};

TEST_F(MicComesBackTest, TheMicrophoneTrackGoesOnFromTheReturnedDeviceInStepWithTheSystemTrack) {
  test::TestDir dir;
  const auto speech = dir / "after.wav";
  ASSERT_TRUE(test::speak_to_wav("the microphone is back and hears this sentence", speech));
  auto reference = test::read_mono(speech, kRecordingRate);
  ASSERT_TRUE(reference) << reference.error();

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto recording = test::TestRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(daemon_->pactl({"unload-module", "module-remap-source"}), 0);
  auto message = (*recording)->errors().recv_for(3s);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(capture_error_event(*message).message, "Microphone disconnected: Entity killed. Please reconnect.");

  std::this_thread::sleep_for(3s);
  const std::string mic = daemon_->virtual_mic(), mic_sink = daemon_->mic_sink();
  ASSERT_EQ(daemon_->pactl({"load-module", "module-remap-source", "source_name=" + mic, "master=" + mic_sink + ".monitor",
                            "channels=2", "channel_map=front-left,front-right", "master_channel_map=mono,mono"}),
            0);
  const double back_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The reopen comes within half a second; an idle null sink's monitor delivers its first
  // data up to two seconds later.
  std::this_thread::sleep_for(2500ms);
  auto player = daemon_->play(speech, mic_sink);
  ASSERT_TRUE(player) << player.error();
  EXPECT_TRUE(player->wait(10s).has_value());
  std::this_thread::sleep_for(500ms);
  auto tracks = (*recording)->stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tracks) << tracks.error();

  std::printf("[ mic back ] mic %.2f s, sys %.2f s\n", tracks->mic.size() / double(kRecordingRate),
              tracks->sys.size() / double(kRecordingRate));
  EXPECT_NEAR(tracks->mic.size() / double(kRecordingRate), tracks->sys.size() / double(kRecordingRate), 0.25);
  const auto heard = test::best_alignment(tracks->mic, *reference);
  EXPECT_GT(heard.correlation, 0.8);
  EXPECT_GT(heard.lag / double(kRecordingRate), back_at) << "the speech sits after the microphone's return";
  EXPECT_NE(log.find("[mic] recording the default microphone " + mic + " again"), std::string::npos) << log;
  auto back = (*recording)->errors().try_recv();
  ASSERT_TRUE(back.has_value()) << "the return is told";
  ASSERT_TRUE(std::holds_alternative<RecordingAgain>(*back));
  EXPECT_EQ(std::get<RecordingAgain>(*back).track, CaptureTrack::mic);
  EXPECT_EQ((*recording)->errors().try_recv().error(), runtime::RecvError::empty) << "the loss is told once";
}

}  // namespace
}  // namespace orvane::capture
