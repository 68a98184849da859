/*
 * Checks the capture of what the computer plays. The GapFillTest cases work on plain numbers: how
 * many zero samples keep a track in step with the clock. The daemon tests record real sound from a
 * test sound server, read it from the ring that start_loopback returns, and compare it with the
 * files played. They also follow the log, the time of the last delivery and the messages about a
 * lost and returning device. Destroying the handle joins the capture thread, so the tests do that
 * before their last reads.
 */
#include "capture/loopback.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/mic_sessions.h"
#include "runtime/bounded.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

// The shortage is the samples due by the clock minus those in the track. At 1101 ms and 48000 Hz
// 52'848 are due; with 48'000 there, 4'848 are missing, more than the 4'800 of 100 ms, so all are
// filled. At 1100 ms exactly 4'800 are missing and nothing is done. One call adds at most a
// second: after 5 s at 44100 Hz, 220'500 are missing but 44'100 are given.
TEST(GapFillTest, KeepsTheTrackInStepWithTheClockOneSecondAtATime) {
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t rate;
    // Samples already in the track; it may exceed what the clock calls for, and the result must
    // then be 0, not a wrapped unsigned number.
    std::uint64_t total;
    std::uint64_t zeros;
  };
  const Case cases[] = {
      {"within 100 ms of the clock", 90ms, 48000, 0, 0},
      {"exactly 100 ms behind", 1100ms, 48000, 48000, 0},
      {"just past 100 ms behind", 1101ms, 48000, 48000, 4848},
      {"three seconds without packets", 3s, 48000, 0, 48000},
      {"after a five second stall, one second at most", 5s, 44100, 0, 44100},
      {"ahead of the clock", 1s, 48000, 96000, 0},
      {"at the lowest rate", 3s, 50, 100, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(gap_fill_samples(c.elapsed, c.rate, c.total, 1s), c.zeros) << c.what;
}

// A stream that is only late (it delivered a moment ago) gets no silence: its samples
// arrive afterwards, and filling for them would put the track ahead of the clock.
TEST(GapFillTest, ALateStreamIsNotFilledOnlyAQuietOne) {
  // All calls here are 5 s behind the clock, so only the time since the last delivery decides
  // whether silence is added. The limit itself already counts as quiet.
  EXPECT_EQ(gap_fill_samples(5s, 48000, 0, 0ms), 0u);
  EXPECT_EQ(gap_fill_samples(5s, 48000, 0, kQuietBeforeGapFill - 1ms), 0u);
  EXPECT_EQ(gap_fill_samples(5s, 48000, 0, kQuietBeforeGapFill), 48000u);
  // A stream the server holds open is given longer: what it captured may still come.
  EXPECT_EQ(gap_fill_samples(5s, 48000, 0, kQuietOfAnOpenStream - 1ms, kQuietOfAnOpenStream), 0u);
  EXPECT_EQ(gap_fill_samples(5s, 48000, 0, kQuietOfAnOpenStream, kQuietOfAnOpenStream), 48000u);
  ASSERT_TRUE(gap_fill_rule(nullptr));
  EXPECT_EQ(gap_fill_rule(nullptr)->quiet, kQuietBeforeGapFill) << "no stream: nothing more will come";
  EXPECT_FALSE(gap_fill_rule(nullptr)->held);
}

TEST(GapFillTest, SilenceAloneFollowsElapsedTime) {
  // A pass every 10 ms with no packet at all: the track ends up within 100 ms of the clock.
  std::uint64_t total = 0;
  // The total goes back into the next call, so each pass fills only what is still missing. After
  // 300 passes 3 s are due, which is 144'000 samples, and up to 4'800 may be lacking.
  for (int pass = 1; pass <= 300; ++pass) total += gap_fill_samples(pass * 10ms, 48000, total, pass * 10ms);
  EXPECT_LE(total, 3u * 48000);
  EXPECT_GE(total, 3u * 48000 - 4800);
}

class LoopbackDaemonTest : public test::PulseDaemonSuite<LoopbackDaemonTest> {};

TEST_F(LoopbackDaemonTest, TargetThatCannotBeCapturedFallsBackToThePlaybackDevice) {
  auto last = std::make_shared<std::atomic<std::int64_t>>(0);
  ::testing::internal::CaptureStderr();
  // 0x7ffffff0 is the 2147483632 that the log line below names. The failure for this pid must not
  // fail the start as a whole.
  auto loopback = start_loopback_for(last, 0x7ffffff0u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_NE(log.find("[loopback] process loopback of pid 2147483632 failed (process loopback client: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("using the device loopback"), std::string::npos) << log;
  EXPECT_NE(log.find("[loopback] capturing default playback device at 48000 Hz, 2 ch"), std::string::npos) << log;
  EXPECT_EQ(loopback->sample_rate, test::PulseDaemon::kSinkRate);
  EXPECT_EQ(loopback->consumer->capacity(), test::PulseDaemon::kSinkRate * 60);

  // Deliveries keep last_buffer_ms current; dropping the handle joins the thread.
  ASSERT_TRUE(test::wait_for_samples(*loopback->consumer, 2s));
  const auto first = last->load();
  EXPECT_GT(first, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(last->load(), first);
  loopback->handle.reset();
  // The thread has been joined, so a later change would mean that something still writes here.
  const auto stopped = last->load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(last->load(), stopped);
}

// The call application: a shell and a recorder that both run as "zoom". The recorder holds
// the microphone, the shell plays speech A once told to; speech B plays from outside the
// tree at the same time. Only A may reach the track.
TEST_F(LoopbackDaemonTest, ProcessLoopbackRecordsOnlyTheCallApplicationsTree) {
  test::TestDir dir;
  std::filesystem::create_directories(dir / "sh");
  std::filesystem::create_directories(dir / "rec");
  // Both programs must run under the name zoom, so each copy gets a folder of its own.
  std::filesystem::copy_file("/bin/dash", dir / "sh" / "zoom");
  std::filesystem::copy_file("/usr/bin/pacat", dir / "rec" / "zoom");
  const auto a = dir / "a.wav", b = dir / "b.wav", go = dir / "go";
  ASSERT_TRUE(test::speak_to_wav("the application of the call says this", a));
  ASSERT_TRUE(test::speak_to_wav("seven other unrelated words come from elsewhere", b));
  // The recorder runs in the background while the shell looks for the go file every 20 ms. The
  // shell then plays A through a child process, which keeps the sound inside its tree, and ends
  // the recorder through $!, the pid of the last background command.
  const std::string script = (dir / "rec" / "zoom").string() + " -r -d " + daemon_->virtual_mic() +
                             " >/dev/null & while [ ! -e " + go.string() + " ]; do sleep 0.02; done; paplay -d " +
                             daemon_->default_sink() + " " + a.string() + "; sleep 0.3; kill $!; wait";
  auto app = test::pulse_detail::spawn({(dir / "sh" / "zoom").string(), "-c", script}, daemon_->environment());
  ASSERT_TRUE(app) << app.error();
  test::ChildProcess app_proc(*app);

  std::vector<MicSession> sessions;
  // Gives the recorder up to about 3 s to open the microphone.
  for (int i = 0; i < 100 && sessions.empty(); ++i) {
    sessions = list_mic_sessions();
    if (sessions.empty()) std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].app_id, "us.zoom.xos");
  // The recorder holds the microphone, but the target is its parent, because the player is the
  // shell's child and not the recorder's.
  EXPECT_EQ(pick_process_loopback_target(), static_cast<std::uint32_t>(*app));  // climbed to the shell

  // Without the variable the holder is not looked at.
  {
    ::testing::internal::CaptureStderr();
    auto device = start_loopback(std::make_shared<std::atomic<std::int64_t>>(0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(device) << device.error();
    EXPECT_NE(log.find("[loopback] capturing default playback device"), std::string::npos) << log;
  }

  ::setenv("ORVANE_PROCESS_LOOPBACK", "", 1);
  ::testing::internal::CaptureStderr();
  auto last = std::make_shared<std::atomic<std::int64_t>>(0);
  auto loopback = start_loopback(last);
  ::unsetenv("ORVANE_PROCESS_LOOPBACK");
  // The variable is already unset here, so a failed assertion, which leaves the test at once,
  // cannot carry it into later tests.
  ASSERT_TRUE(loopback) << loopback.error();
  EXPECT_EQ(loopback->sample_rate, 48000u);

  // Written only once capture is running, so that the beginning of A is not missed.
  std::ofstream(go.string()) << "go";
  auto other = daemon_->play(b, daemon_->default_sink());
  ASSERT_TRUE(other) << other.error();
  const auto captured = test::drain_ring(*loopback->consumer, 4500ms);
  // The application must have exited before the handle goes, since the log is expected to tell of
  // its end.
  EXPECT_TRUE(app_proc.wait(3s).has_value());
  loopback->handle.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("[loopback] capturing call process at 48000 Hz, 2 ch"), std::string::npos) << log;
  EXPECT_NE(log.find("ended: Entity killed"), std::string::npos) << log;
  auto ref_a = test::read_mono(a, 48000), ref_b = test::read_mono(b, 48000);
  ASSERT_TRUE(ref_a && ref_b);
  EXPECT_GT(test::peak_correlation(captured, *ref_a), 0.8);
  // B played on the same device during the capture, so a recording of the whole device would
  // contain it too.
  EXPECT_LT(test::peak_correlation(captured, *ref_b), 0.3);
}

// The output device goes away and none is left: the page is told; when a device comes,
// capture moves to it without being asked.
class LoopbackDeviceLossTest : public test::PulseDaemonSuite<LoopbackDeviceLossTest> {};

TEST_F(LoopbackDeviceLossTest, ReportsAnOutputDeviceItCannotFollowOnceAndRecoversWhenOneComes) {
  test::TestDir dir;
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  LoopbackOptions options;
  // A copy: the test keeps its own sender, so the channel stays open and the last check can expect
  // empty.
  options.errors = tx;
  ::testing::internal::CaptureStderr();
  auto loopback = start_loopback(std::make_shared<std::atomic<std::int64_t>>(0), std::move(options));
  ASSERT_TRUE(loopback) << loopback.error();
  ASSERT_TRUE(test::wait_for_samples(*loopback->consumer, 3s));

  ASSERT_EQ(daemon_->pactl({"unload-module", "module-remap-source"}), 0);
  ASSERT_EQ(daemon_->pactl({"unload-module", "module-null-sink"}), 0);
  // The loss is noticed on the capture thread, hence the wait.
  auto message = rx.recv_for(3s);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(std::holds_alternative<SystemAudioLost>(*message));
  EXPECT_EQ(std::get<SystemAudioLost>(*message).message, "no playback device is left");

  ASSERT_EQ(daemon_->pactl({"load-module", "module-null-sink", "sink_name=orvane_new", "rate=48000", "channels=2"}), 0);
  const auto tone = dir / "tone.wav";
  // The tone lasts 5 s, longer than the 4 s search below, and its peak of about 0.5 is well above
  // the 0.2 that counts as heard.
  ASSERT_EQ(test::pulse_detail::run({"sox", "-n", "-r", "48000", "-c", "2", tone.string(), "synth", "5", "sine", "440",
                                     "vol", "0.5"}),
            0);
  auto player = test::pulse_detail::spawn(
      {"paplay", "--server=" + daemon_->server(), "--latency-msec=20", "-d", "orvane_new", tone.string()});
  ASSERT_TRUE(player) << player.error();
  test::ChildProcess playing(*player);
  bool heard = false;
  std::vector<float> chunk(4096);
  for (auto until = std::chrono::steady_clock::now() + 4s; !heard && std::chrono::steady_clock::now() < until;) {
    const std::size_t n = loopback->consumer->pop(chunk);
    // Only the first n samples are new; the rest of chunk may still hold an earlier read.
    heard = std::any_of(chunk.begin(), chunk.begin() + n, [](float v) { return std::abs(v) > 0.2f; });
    if (n == 0) std::this_thread::sleep_for(10ms);
  }
  loopback->handle.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(heard) << "the tone of the new device reaches the track";
  EXPECT_NE(log.find("[loopback] capture of the playback device ended: "), std::string::npos) << log;
  EXPECT_NE(log.find("[loopback] cannot capture the default playback device: no playback device is left"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[loopback] default playback device is now orvane_new: capturing orvane_new.monitor"),
            std::string::npos)
      << log;
  // No wait is needed: the capture thread has been joined, so whatever it reported is already in
  // the channel.
  auto back = rx.try_recv();
  ASSERT_TRUE(back.has_value()) << "the return is reported";
  ASSERT_TRUE(std::holds_alternative<RecordingAgain>(*back));
  EXPECT_EQ(std::get<RecordingAgain>(*back).track, CaptureTrack::system);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::empty) << "the loss is reported once";
}

}  // namespace
}  // namespace orvane::capture
