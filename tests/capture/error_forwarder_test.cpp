/*
 * Checks that forward_capture_errors takes capture errors from a bounded channel and sends each to
 * the page as a JSON CaptureError, in order. Each test runs it on its own thread and shows one way
 * for it to end: all senders gone, or a stop request.
 */
#include "capture/error_forwarder.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.h"
#include "runtime/bounded.h"

namespace orvane::capture {
namespace {

// send runs on the forwarder's thread. The tests read texts without the lock, which is sound only
// because they join that thread first.
struct Messages : ipc::Channel {
  void send(std::string text) override {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

TEST(ErrorForwarderTest, EachMessageBecomesItsRecoverableCaptureErrorInOrder) {
  // Times are cut to whole seconds, not rounded: 10'999 ms reads 10 s and 16'999 ms reads 0:16.
  // Minutes do not roll over into hours, so 3'725'000 ms, which is 3725 s, reads 62:05.
  struct Case {
    CaptureErrorMsg msg;
    int code;
    std::string message;
  } cases[] = {
      {MicDisconnected{"device unplugged"}, -1, "Microphone disconnected: device unplugged. Please reconnect."},
      {NoAudio{10'999}, -3805,
       "No sound has come from the computer's output for 10 s. The recording goes on; check the output device "
       "or the sound server (PulseAudio or PipeWire)."},
      {SystemAudioLost{"no playback device is left"}, -2,
       "System audio is not being recorded: no playback device is left. Please check your sound output device."},
      {NoAudio{125'000}, -3805,
       "No sound has come from the computer's output for 125 s. The recording goes on; check the output device "
       "or the sound server (PulseAudio or PipeWire)."},
      {DiskFull{16'999}, -28,
       "The disk is full: the recording stopped being saved at 0:16. Free some space and start a new recording."},
      {DiskFull{3'725'000}, -28,
       "The disk is full: the recording stopped being saved at 62:05. Free some space and start a new recording."},
  };
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  // Nothing receives yet, so the capacity of 8 has to hold all six cases.
  for (const auto& c : cases) ASSERT_TRUE(tx.try_send(c.msg));
  auto page = std::make_shared<Messages>();
  std::jthread forwarder([rx = std::move(rx), page](std::stop_token stop) mutable {
    forward_capture_errors(std::move(rx), page, stop);
  });
  { auto gone = std::move(tx); }  // every sender gone: the forwarder drains and ends
  forwarder.join();

  ASSERT_EQ(page->texts.size(), std::size(cases));
  for (std::size_t i = 0; i < page->texts.size(); ++i) {
    auto v = json::parse_value(page->texts[i]).value();
    EXPECT_EQ(v.at("type"), "CaptureError");
    EXPECT_EQ(v.at("data").at("code"), cases[i].code);
    EXPECT_EQ(v.at("data").at("message"), cases[i].message);
    EXPECT_EQ(v.at("data").at("recoverable"), true);
  }
}

TEST(ErrorForwarderTest, EndsOnStopWhileSendersRemain) {
  auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
  auto page = std::make_shared<Messages>();
  std::jthread forwarder([rx = std::move(rx), page](std::stop_token stop) mutable {
    forward_capture_errors(std::move(rx), page, stop);
  });
  // tx is still alive, so the channel stays open and only this request can end the forwarder.
  forwarder.request_stop();
  forwarder.join();
  EXPECT_TRUE(page->texts.empty());
  EXPECT_FALSE(tx.try_send(MicDisconnected{"late"})) << "the receiver is gone";
}

}  // namespace
}  // namespace orvane::capture
