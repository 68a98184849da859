/*
 * Checks the stoppable sleep in real time, SystemClock against the standard clocks, and
 * ManualClock, whose time moves only through advance(). Sleeps that must be interrupted run on a
 * second thread and send their result through a one-shot channel, so the main thread can put a
 * limit on its wait. With ManualClock the test first waits until the sleeper is registered, and
 * only then advances or stops.
 */
#include "runtime/clock.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/oneshot.h"
#include "runtime/sleep.h"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

TEST(SleepTest, ReturnsTrueWhenTheTimeRunsOut) {
  std::stop_source stop;
  EXPECT_TRUE(sleep_for(1ms, stop.get_token()));
  EXPECT_TRUE(sleep_for(0ms, stop.get_token()));
  EXPECT_TRUE(sleep_for(1ms));
}

TEST(SleepTest, AnEarlierStopReturnsFalseAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(sleep_for(1h, stop.get_token()));
  // The stop wins even over a sleep of no length, which returns true when no stop was requested.
  EXPECT_FALSE(sleep_for(0ms, stop.get_token()));
}

TEST(SleepTest, StopWakesASleepingThread) {
  std::stop_source stop;
  auto [tx, rx] = oneshot<bool>();
  std::jthread sleeper([&stop, tx = std::move(tx)]() mutable {
    tx.send(sleep_for(60s, stop.get_token()));
  });
  EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::timeout);  // still asleep
  stop.request_stop();
  auto woke = rx.recv_for(kLimit);
  ASSERT_TRUE(woke.has_value()) << "the stop did not end the sleep";
  EXPECT_FALSE(*woke);
}

TEST(SystemClockTest, ReadsTheSystemTime) {
  SystemClock clock;
  // The bounds are floored to match the clock's whole milliseconds. Rounded up, a time of 10.4 ms
  // would give 11 and exceed a reading of 10.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = clock.now_unix_ms();
  const auto after = std::chrono::floor<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  const auto steady = clock.steady_now();
  EXPECT_LE(steady, clock.steady_now());
}

TEST(ManualClockTest, AdvanceMovesBothTimes) {
  ManualClock clock(1'700'000'000'000);
  const auto steady = clock.steady_now();
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'000);
  clock.advance(1500ms);
  clock.advance(999us);
  EXPECT_EQ(clock.now_unix_ms(), 1'700'000'000'000 + 1500);  // rounded down
  // The steady time keeps the 999 us that the millisecond reading drops.
  EXPECT_EQ(clock.steady_now() - steady, 1500ms + 999us);
}

TEST(ManualClockTest, SleeperWakesOnlyWhenAdvancedPastItsDeadline) {
  ManualClock clock;
  auto [tx, rx] = oneshot<bool>();
  std::jthread sleeper([&clock, tx = std::move(tx)]() mutable {
    // An empty stop token can never fire, so only advance() can end this sleep.
    tx.send(clock.sleep_for(60s, {}));
  });
  // Without this wait the 59 s could pass before the sleep begins; its deadline would then lie
  // later and the last second would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  clock.advance(59s);
  EXPECT_EQ(rx.recv_for(50ms).error(), RecvError::timeout);
  // 59 s + 1 s lands exactly on the 60 s deadline, which is enough to wake the sleeper.
  clock.advance(1s);
  auto woke = rx.recv_for(kLimit);
  ASSERT_TRUE(woke.has_value());
  EXPECT_TRUE(*woke);
  EXPECT_TRUE(clock.wait_for_sleepers(0, kLimit));
}

TEST(ManualClockTest, StopWakesASleeper) {
  ManualClock clock;
  std::stop_source stop;
  auto [tx, rx] = oneshot<bool>();
  std::jthread sleeper([&, tx = std::move(tx)]() mutable {
    tx.send(clock.sleep_for(60s, stop.get_token()));
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  stop.request_stop();
  auto woke = rx.recv_for(kLimit);
  ASSERT_TRUE(woke.has_value());
  EXPECT_FALSE(*woke);
}

}  // namespace
}  // namespace orvane::runtime
