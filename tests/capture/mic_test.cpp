#include "capture/mic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <variant>

#include "runtime/bounded.h"
#include "support/pulse_daemon.h"
#include "support/test_dir.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;

struct WriterFixture {
  explicit WriterFixture(std::uint32_t channels, std::size_t capacity = 100'000)
      : ring(std::make_shared<runtime::SampleRing>(capacity)),
        lost(std::make_shared<std::atomic<std::uint64_t>>(0)),
        writer(ring, lost, channels) {}
  std::vector<float> take() {
    std::vector<float> out(ring->available());
    out.resize(ring->pop(out));
    return out;
  }
  std::shared_ptr<runtime::SampleRing> ring;
  std::shared_ptr<std::atomic<std::uint64_t>> lost;
  MonoRingWriter writer;
};

TEST(MonoRingWriterTest, AveragesEachFrameAndPassesMonoThrough) {
  WriterFixture stereo(2);
  const float frames[] = {0.5f, -0.5f, 1.0f, 0.5f, -1.0f, -1.0f, 0.25f};  // the last half frame is ignored
  stereo.writer.push_interleaved(frames, std::size(frames));
  EXPECT_EQ(stereo.take(), (std::vector<float>{0.0f, 0.75f, -1.0f}));

  WriterFixture six(6);
  const float frame[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  six.writer.push_interleaved(frame, 6);
  const auto mono = six.take();
  ASSERT_EQ(mono.size(), 1u);
  EXPECT_FLOAT_EQ(mono[0], 0.35f);

  WriterFixture one(1);
  const float samples[] = {0.1f, -0.2f, 0.3f};
  one.writer.push_interleaved(samples, 3);
  EXPECT_EQ(one.take(), (std::vector<float>{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(one.lost->load(), 0u);
}

TEST(MonoRingWriterTest, BuffersLargerThanTheBlockArriveWholeAndInOrder) {
  WriterFixture stereo(2);
  const std::size_t frames = MonoRingWriter::kBlockFrames * 2 + 123;
  std::vector<float> interleaved(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    interleaved[2 * i] = static_cast<float>(i);
    interleaved[2 * i + 1] = static_cast<float>(i) + 1.0f;
  }
  stereo.writer.push_interleaved(interleaved.data(), interleaved.size());
  const auto mono = stereo.take();
  ASSERT_EQ(mono.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(mono[i], static_cast<float>(i) + 0.5f) << i;
}

TEST(MonoRingWriterTest, FullRingKeepsOldSamplesAndCountsTheNewestAsLost) {
  WriterFixture stereo(2, 1000);
  std::vector<float> old(900, 0.25f);
  stereo.ring->push(old);
  std::vector<float> interleaved(480 * 2, 1.0f);
  stereo.writer.push_interleaved(interleaved.data(), interleaved.size());
  EXPECT_EQ(stereo.lost->load(), 380u);
  const auto all = stereo.take();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 900, [](float v) { return v == 0.25f; }));
  EXPECT_TRUE(std::all_of(all.begin() + 900, all.end(), [](float v) { return v == 1.0f; }));
}

TEST(MonoRingWriterTest, HolesBecomeSilenceOfTheirLength) {
  WriterFixture stereo(2);
  const float before[] = {1.0f, 1.0f};
  stereo.writer.push_interleaved(before, 2);
  stereo.writer.push_silence(MonoRingWriter::kBlockFrames + 5);
  const auto mono = stereo.take();
  ASSERT_EQ(mono.size(), MonoRingWriter::kBlockFrames + 6);
  EXPECT_EQ(mono[0], 1.0f);
  EXPECT_EQ(std::accumulate(mono.begin() + 1, mono.end(), 0.0f), 0.0f);
}

// Silence that does not fit into a full ring (a long gap put in at once while the mixer
// catches up) waits for room, and what the stream captured waits for the silence: none of
// it is pushed out of the ring and lost.
TEST(MonoRingWriterTest, SilenceWaitsForRoomAndCapturedSoundWaitsForTheSilence) {
  WriterFixture stereo(2, 1000);
  std::vector<float> old(900, 0.25f);
  stereo.ring->push(old);
  stereo.writer.push_silence(300);
  EXPECT_EQ(stereo.writer.total(), 300u);
  EXPECT_FALSE(stereo.writer.can_take(1)) << "200 frames of silence still wait";
  const auto first = stereo.take();
  ASSERT_EQ(first.size(), 1000u);
  EXPECT_TRUE(stereo.writer.can_take(480)) << "the silence went in first, and 480 frames fit after it";
  std::vector<float> interleaved(480 * 2, 1.0f);
  stereo.writer.push_interleaved(interleaved.data(), interleaved.size());
  const auto then = stereo.take();
  ASSERT_EQ(then.size(), 680u);
  EXPECT_TRUE(std::all_of(then.begin(), then.begin() + 200, [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(then.begin() + 200, then.end(), [](float v) { return v == 1.0f; }));
  EXPECT_EQ(stereo.lost->load(), 0u);
}

class MicDaemonTest : public test::PulseDaemonSuite<MicDaemonTest> {};

TEST_F(MicDaemonTest, RecordsTheDefaultSourceAtItsOwnRateAndReportsItsDisappearance) {
  test::TestDir dir;
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  auto mic = build_mic_stream(tx);
  ASSERT_TRUE(mic) << mic.error();
  EXPECT_EQ(mic->sample_rate, test::PulseDaemon::kMicRate);
  EXPECT_EQ(mic->consumer->capacity(), test::PulseDaemon::kMicRate * 60);
  ASSERT_TRUE(test::wait_for_samples(*mic->consumer, 5s));

  const auto wav = dir / "speech.wav";
  ASSERT_TRUE(test::speak_to_wav("the microphone hears this", wav));
  auto reference = test::read_mono(wav, mic->sample_rate);
  ASSERT_TRUE(reference) << reference.error();
  auto player = daemon_->play(wav, daemon_->mic_sink());
  ASSERT_TRUE(player) << player.error();
  // The player ends once the sink has played the whole clip. That, not the clip's length,
  // is the wait: a null sink that no stream asks for less renders up to two seconds at a
  // time, so an idle machine heard only the clip's start within its length and 800 ms.
  ASSERT_EQ(player->wait(30s), std::optional<int>(0));
  const auto captured = test::drain_ring(*mic->consumer, 800ms);
  EXPECT_GT(test::peak_correlation(captured, *reference), 0.8);
  EXPECT_EQ(mic->mic_lost->load(), 0u);
  EXPECT_EQ(rx.try_recv().error(), runtime::RecvError::empty);

  // The device goes away: one line on standard error, one message on the channel.
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(daemon_->pactl({"unload-module", "module-remap-source"}), 0);
  auto message = rx.recv_for(3s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(std::holds_alternative<MicDisconnected>(*message));
  const auto& text = std::get<MicDisconnected>(*message).message;
  EXPECT_FALSE(text.empty());
  EXPECT_NE(log.find("[pulse mic f32 error] " + text), std::string::npos) << log;
  mic = std::unexpected(std::string("dropped"));  // dropping a failed stream is clean

  // With the virtual microphone gone, the server's default source is a playback monitor.
  auto none = build_mic_stream(tx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No default microphone input device found");
}

}  // namespace
}  // namespace orvane::capture
