/*
 * Runs monitor_audio_levels on its own thread and checks what it sends to the page: levels,
 * silence warnings, the automatic stop and the overflow error. The fixture drives it through a
 * watch channel of levels, a clock moved by hand and shared atomics for pausing and lost samples.
 * Page collects the parsed messages, and pass() cuts out those that belong to one round of the
 * monitor. A test must call start() before pass(), which needs the sender made there.
 */
#include "capture/level_monitor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.h"
#include "runtime/clock.h"
#include "runtime/watch.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
using json::Value;
// Only a failing test waits this long; a wait ends as soon as its condition holds.
constexpr auto kLimit = 10s;

struct Page : ipc::Channel {
  void send(std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(json::parse_value(text).value());
    cv.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    // pred runs with the mutex held, so it must use the vector it is given; calling size() or
    // since() from it would lock the same mutex twice.
    return cv.wait_for(lock, kLimit, [&] { return pred(messages); });
  }
  // Messages are only ever appended, so an index taken earlier from size() stays valid.
  std::vector<Value> since(std::size_t from) {
    std::lock_guard lock(mutex);
    return {messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()};
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Value> messages;
};

std::size_t count_levels(const std::vector<Value>& ms, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < ms.size(); ++i) n += ms[i].at("type") == "AudioLevel";
  return n;
}

std::vector<std::string> types(const std::vector<Value>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.at("type").get<std::string>());
  return out;
}

class LevelMonitorTest : public ::testing::Test {
 protected:
  // With the default interval of one hour, passes come from sent levels and not from the timer.
  void start(std::chrono::steady_clock::duration interval = 1h) {
    auto [t, r] = runtime::watch(AudioLevels{0.0f, 0.0f});
    tx.emplace(std::move(t));
    thread = std::jthread([this, r = std::move(r), interval](std::stop_token stop) mutable {
      monitor_audio_levels(LevelMonitor{.clock = clock,
                                        .levels = std::move(r),
                                        .paused = paused,
                                        .on_capture = page,
                                        .mic_lost = mic_lost,
                                        .sck_lost = sck_lost,
                                        .start_auto_stop = [this] { ++auto_stops; },
                                        .interval = interval},
                           stop);
      ended = true;
      // After an automatic stop no further AudioLevel comes, so pass() has to be woken to see
      // ended.
      page->cv.notify_all();
    });
  }

  // One pass with `levels`; gives what it sent. A second, identical pass (same levels,
  // same clock) marks the end of the first; it repeats no event.
  std::vector<Value> pass(AudioLevels levels) {
    const std::size_t before = page->size();
    tx->send(levels);
    EXPECT_TRUE(page->wait([&](auto& ms) { return count_levels(ms, before) >= 1; }));
    tx->send(levels);
    // Waiting for the first AudioLevel before sending again keeps the two sends from falling into
    // one pass. The monitor may also have ended in the first pass, and then no second one comes.
    EXPECT_TRUE(page->wait([&](auto& ms) { return ended || count_levels(ms, before) >= 2; }));
    auto out = page->since(before);
    // Starts at 1 to keep the first pass's own AudioLevel. For AudioLevel, InactivityWarning,
    // AudioLevel the cut is at index 2, which leaves the first two.
    for (std::size_t i = 1; i < out.size(); ++i)
      if (out[i].at("type") == "AudioLevel") {
        out.resize(i);
        break;
      }
    return out;
  }

  runtime::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<Page> page = std::make_shared<Page>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> mic_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> sck_lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<int> auto_stops{0};
  std::atomic<bool> ended{false};
  // Optional, so that a test can destroy the sender and thereby close the channel.
  std::optional<runtime::WatchSender<AudioLevels>> tx;
  // Declared last and so destroyed first: its destructor requests a stop and joins while the
  // members used by the thread still exist.
  std::jthread thread;
};

TEST_F(LevelMonitorTest, WarnsAfterFiveMinutesOfSilenceAndStopsAfterTen) {
  start();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using Types = std::vector<std::string>;

  auto first = pass({0.25f, 0.5f});
  EXPECT_EQ(first.at(0), Value::parse(R"({"type":"AudioLevel","data":{"rmsSystem":0.25,"rmsMic":0.5}})"));

  EXPECT_EQ(types(pass({0.01f, 0.01f})), Types{"AudioLevel"}) << "0.01 is silence";
  clock.advance(299'999ms);
  EXPECT_EQ(types(pass({0.0f, 0.0f})), Types{"AudioLevel"});
  clock.advance(1ms);
  auto warned = pass({0.0f, 0.0f});
  ASSERT_EQ(types(warned), (Types{"AudioLevel", "InactivityWarning"}));
  EXPECT_EQ(warned[1].at("data").at("silentMs"), 300'000);
  // The silence is now 400 s long, past the warning already given but short of the 600 s that stop
  // the recording.
  clock.advance(100s);
  EXPECT_EQ(types(pass({0.0f, 0.0f})), Types{"AudioLevel"}) << "one warning per silence";

  // Just over 0.01 on one of the two tracks is enough to count as sound.
  EXPECT_EQ(types(pass({0.0101f, 0.0f})), Types{"AudioLevel"}) << "sound ends the silence";
  clock.advance(300s);
  auto again = pass({0.01f, nan});
  ASSERT_EQ(types(again), (Types{"AudioLevel", "InactivityWarning"})) << "NaN is silence; a new silence warns";
  EXPECT_TRUE(again[0].at("data").at("rmsMic").is_null()) << "a level that is not finite is sent as null";

  auto loud = pass({inf, 0.0f});
  EXPECT_EQ(types(loud), Types{"AudioLevel"}) << "an infinite level is sound";
  EXPECT_TRUE(loud[0].at("data").at("rmsSystem").is_null());

  // One jump passes both limits, so the same pass must send the warning first and then the stop.
  clock.advance(600s);
  auto stop = pass({0.0f, 0.0f});
  ASSERT_EQ(types(stop), (Types{"AudioLevel", "InactivityWarning", "InactivityAutoStop"}));
  EXPECT_EQ(stop[2].at("data").at("silentMs"), 600'000);
  // No stop is requested here: the monitor returns by itself after the automatic stop.
  thread.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(auto_stops, 1);
}

TEST_F(LevelMonitorTest, PausedTimeSendsZerosAndNeverCountsAsSilence) {
  start();
  paused->store(true);
  clock.advance(3600s);  // an hour paused
  auto zeros = pass({0.7f, 0.7f});
  EXPECT_EQ(zeros, std::vector<Value>{Value::parse(R"({"type":"AudioLevel","data":{"rmsSystem":0.0,"rmsMic":0.0}})")});
  paused->store(false);
  EXPECT_EQ(types(pass({0.0f, 0.0f})), std::vector<std::string>{"AudioLevel"});
  // Had the paused hour counted, the silence would be 3'899'999 ms by now, enough for both the
  // warning and the stop.
  clock.advance(299'999ms);
  EXPECT_EQ(types(pass({0.0f, 0.0f})), std::vector<std::string>{"AudioLevel"})
      << "the silence counts from the last paused pass";
  EXPECT_EQ(auto_stops, 0);
}

TEST_F(LevelMonitorTest, WhilePausedZerosArriveWithoutNewLevels) {
  start(5ms);
  paused->store(true);
  // No level is sent in this test, so these messages come from the 5 ms timer. The levels given at
  // the start are zero too, so a pass made before the pause took hold cannot spoil the check
  // below.
  ASSERT_TRUE(page->wait([](auto& ms) { return count_levels(ms, 0) >= 3; }));
  for (const auto& m : page->since(0)) EXPECT_EQ(m.at("data").at("rmsMic"), 0.0);
}

TEST_F(LevelMonitorTest, ReportsARingOverflowOnce) {
  start();
  EXPECT_EQ(types(pass({0.5f, 0.5f})), std::vector<std::string>{"AudioLevel"});
  mic_lost->store(1);
  auto overflow = pass({0.5f, 0.5f});
  ASSERT_EQ(types(overflow), (std::vector<std::string>{"AudioLevel", "CaptureError"}));
  EXPECT_EQ(overflow[1], Value::parse(
                             R"({"type":"CaptureError","data":{"code":-2,"message":"Audio buffer overflow detected \u2014 some audio may be missing. Recording continues.","recoverable":true}})"));
  // The other counter rises after the report, yet one error covers both rings.
  sck_lost->store(500);
  EXPECT_EQ(types(pass({0.5f, 0.5f})), std::vector<std::string>{"AudioLevel"});
}

TEST_F(LevelMonitorTest, TheClosedLevelChannelGetsOneLastPass) {
  start();
  tx->send({0.3f, 0.1f});
  // The monitor may see the value and the closing together or one after the other, so only the
  // last message is checked.
  tx.reset();  // the mixer has finished
  thread.join();
  EXPECT_TRUE(ended);
  auto all = page->since(0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().at("type"), "AudioLevel");
  EXPECT_EQ(all.back().at("data").at("rmsSystem").get<float>(), 0.3f);
  EXPECT_EQ(all.back().at("data").at("rmsMic").get<float>(), 0.1f);
}

}  // namespace
}  // namespace orvane::capture
