#include "capture/watchdog.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/bounded.h"
#include "runtime/clock.h"

namespace orvane::capture {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kT0 = 1'700'000'000'000;

// A manual clock that counts how often it was slept on, so a test knows when the code
// under test has finished a check and waits for the next one.
class CountingClock final : public runtime::Clock {
 public:
  explicit CountingClock(std::int64_t start) : inner_(start) {}
  std::int64_t now_unix_ms() const override { return inner_.now_unix_ms(); }
  std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
  bool sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) override {
    ++sleeps;
    return inner_.sleep_for(d, stop);
  }
  void advance(std::chrono::steady_clock::duration by) { inner_.advance(by); }
  std::atomic<int> sleeps{0};

 private:
  runtime::ManualClock inner_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void start(std::int64_t clock_start = kT0) {
    clock = std::make_unique<CountingClock>(clock_start);
    auto [tx, rx] = runtime::bounded<CaptureErrorMsg>(8);
    sender.emplace(tx);
    receiver.emplace(std::move(rx));
    thread = std::jthread([this, tx = std::move(tx)](std::stop_token stop) mutable {
      capture_watchdog(*clock, last, std::move(tx), stop);
      ended = true;
    });
    wait_until([&] { return clock->sleeps >= 1; });
  }
  template <class Pred>
  void wait_until(Pred pred) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !pred();) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(1ms);
    }
  }
  // One check of the watchdog: the clock moves one interval, then the test waits until the
  // watchdog sleeps again or has ended.
  void check() {
    const int before = clock->sleeps;
    clock->advance(kWatchdogInterval);
    wait_until([&] { return ended || clock->sleeps > before; });
  }

  std::unique_ptr<CountingClock> clock;
  std::shared_ptr<std::atomic<std::int64_t>> last = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<CaptureErrorSender> sender;
  std::optional<runtime::BoundedReceiver<CaptureErrorMsg>> receiver;
  std::atomic<bool> ended{false};
  std::jthread thread;
};

TEST_F(WatchdogTest, StampsItsStartAndReportsAGapOfMoreThanTenSecondsOnce) {
  start();
  EXPECT_EQ(last->load(), kT0);
  // Checks at 2 s .. 10 s: the stamp is at most 10000 ms old.
  for (int i = 0; i < 5; ++i) check();
  EXPECT_FALSE(ended);
  EXPECT_EQ(receiver->try_recv().error(), runtime::RecvError::empty);
  last->store(kT0 + 1'999);  // 10001 ms old at the next check (t0 + 12 s)
  check();
  auto msg = receiver->recv_for(10s);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<NoAudio>(*msg).gap_ms, 10'001);
  thread.join();
  EXPECT_TRUE(ended) << "one report ends the watchdog; a later stall goes unreported";
}

TEST_F(WatchdogTest, NeverReportsForAClockBefore1970) {
  start(-60'000);
  EXPECT_EQ(last->load(), 0);
  for (int i = 0; i < 10; ++i) check();
  EXPECT_FALSE(ended);
  EXPECT_EQ(receiver->try_recv().error(), runtime::RecvError::empty);
}

TEST_F(WatchdogTest, AStopBeforeTheFirstCheckEndsItWithoutReport) {
  start();
  last->store(1);  // would be a stall at any check
  thread.request_stop();
  thread.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(receiver->try_recv().error(), runtime::RecvError::empty);
}

TEST_F(WatchdogTest, AReportWaitsForRoomInAFullQueue) {
  start();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(sender->try_send(MicDisconnected{"m" + std::to_string(i)}));
  EXPECT_FALSE(sender->try_send(MicDisconnected{"ninth"})) << "a microphone error finding the queue full is dropped";
  last->store(kT0 - 20'000);
  clock->advance(kWatchdogInterval);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended) << "the report waits";
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(std::holds_alternative<MicDisconnected>(receiver->try_recv().value()));
  auto msg = receiver->recv_for(10s);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<NoAudio>(*msg).gap_ms, 22'000);
}

}  // namespace
}  // namespace orvane::capture
