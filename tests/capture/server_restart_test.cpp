// The sound server dies during a recording (kill -9) and a new one starts on the same
// socket two seconds later, as a crashed PulseAudio restarted by its supervisor does.
// Both tracks are recorded again from the new server, in step with each other, and the
// page, which was told of each loss, is told of each return.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/error_forwarder.h"
#include "capture/wav.h"
#include "ipc/channel.h"
#include "json/value.h"
#include "support/pulse_daemon.h"
#include "support/pulse_player.h"
#include "support/recording.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

// What the page receives on the meeting's channel: the type and code of each message.
struct Page : ipc::Channel {
  struct Seen {
    std::string type;
    int code = 0;
    std::string message;
  };
  void send(std::string text) override {
    auto v = json::parse_value(text).value();
    std::lock_guard lock(mutex);
    seen.push_back({v.at("type").get<std::string>(), static_cast<int>(v.at("data").at("code").get<std::int64_t>()),
                    v.at("data").at("message").get<std::string>()});
  }
  std::vector<Seen> snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Where the first message of `type` with `code` is; -1 when none came.
  static int index_of(const std::vector<Seen>& all, const std::string& type, int code) {
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].type == type && all[i].code == code) return static_cast<int>(i);
    return -1;
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

// `mono` spread over `channels` interleaved channels.
std::vector<float> interleaved(const std::vector<float>& mono, unsigned channels) {
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float v : mono) out.insert(out.end(), channels, v);
  return out;
}

class ServerRestartTest : public test::PulseDaemonSuite<ServerRestartTest> {};

TEST_F(ServerRestartTest, BothTracksAreRecordedAgainInStepAndThePageIsToldOfEachReturn) {
  test::TestDir dir;
  const auto sys_speech = dir / "sys.wav", mic_speech = dir / "mic.wav";
  ASSERT_TRUE(test::speak_to_wav("the other side speaks again after the sound server came back", sys_speech));
  ASSERT_TRUE(test::speak_to_wav("the microphone hears this sentence after the restart", mic_speech));
  auto sys_reference = test::read_mono(sys_speech, kRecordingRate);
  auto mic_reference = test::read_mono(mic_speech, kRecordingRate);
  auto sys_clip = test::read_mono(sys_speech, test::PulseDaemon::kSinkRate);
  auto mic_clip = test::read_mono(mic_speech, test::PulseDaemon::kMicRate);
  ASSERT_TRUE(sys_reference && mic_reference && sys_clip && mic_clip) << "sox could not read the speech";

  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto recording = test::TestRecording::start(dir.path());
  ASSERT_TRUE(recording) << recording.error();
  auto page = std::make_shared<Page>();
  std::jthread forwarder([errors = std::move((*recording)->errors()), page](std::stop_token stop) mutable {
    forward_capture_errors(std::move(errors), page, stop);
  });
  std::this_thread::sleep_for(1500ms);

  daemon_->kill_hard();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(daemon_->start_again()) << "the second server did not start";
  const double restarted_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Both tracks say they record again; a generous limit for a loaded machine.
  const auto both_back = [&] {
    const auto all = page->snapshot();
    return Page::index_of(all, "CaptureRecovered", kMicLostCode) >= 0 &&
           Page::index_of(all, "CaptureRecovered", kSystemAudioLostCode) >= 0;
  };
  for (const auto until = std::chrono::steady_clock::now() + 20s; !both_back() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  const double told_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  auto played = test::play_together({
      {daemon_->default_sink(), test::PulseDaemon::kSinkRate, 2, interleaved(*sys_clip, 2)},
      {daemon_->mic_sink(), test::PulseDaemon::kMicRate, 1, *mic_clip},
  }, 20s);
  ASSERT_TRUE(played) << played.error();
  std::this_thread::sleep_for(500ms);
  auto tracks = (*recording)->stop();
  forwarder.request_stop();
  forwarder.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tracks) << tracks.error();

  const auto all = page->snapshot();
  for (const auto& m : all) std::printf("[ page     ] %s %d %s\n", m.type.c_str(), m.code, m.message.c_str());
  const auto in_sys = test::best_alignment(tracks->sys, *sys_reference);
  const auto in_mic = test::best_alignment(tracks->mic, *mic_reference);
  const double sys_s = in_sys.lag / double(kRecordingRate), mic_s = in_mic.lag / double(kRecordingRate);
  std::printf("[ restart  ] new server at %.2f s, both told back at %.2f s; sys %.2f s (speech r=%.2f at %.2f s), "
              "mic %.2f s (speech r=%.2f at %.2f s)\n",
              restarted_at, told_at, tracks->sys.size() / double(kRecordingRate), in_sys.correlation, sys_s,
              tracks->mic.size() / double(kRecordingRate), in_mic.correlation, mic_s);

  // Each loss was told, then its return, with the code of the loss.
  struct Told {
    int code;
    const char* message;
  };
  for (const Told& t : {Told{kMicLostCode, "Recording the microphone again."},
                        Told{kSystemAudioLostCode, "Recording the system audio again."}}) {
    const int lost = Page::index_of(all, "CaptureError", t.code);
    const int back = Page::index_of(all, "CaptureRecovered", t.code);
    EXPECT_GE(lost, 0) << "code " << t.code << ": the loss is told";
    EXPECT_GT(back, lost) << "code " << t.code << ": the return is told after the loss";
    if (back >= 0) EXPECT_EQ(all[back].message, t.message);
  }
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& m) { return m.type == "CaptureError"; }), 2)
      << "one loss for each track";

  // The speech played after the return is in both tracks, where it was played.
  EXPECT_GT(in_sys.correlation, 0.8) << "the system track holds the speech played into the new server";
  EXPECT_GT(in_mic.correlation, 0.8) << "the microphone track holds the speech said into the new server";
  EXPECT_GT(sys_s, restarted_at);
  EXPECT_GT(mic_s, restarted_at);
  EXPECT_NEAR(sys_s, mic_s, 0.1) << "played together, the two sentences sit together";
  EXPECT_NEAR(tracks->sys.size() / double(kRecordingRate), tracks->mic.size() / double(kRecordingRate), 0.25);
  EXPECT_NE(log.find("[loopback] connected to the sound server again"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::capture
