#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "runtime/sleep.h"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that should end at once; reaching it means the behaviour failed.
constexpr auto kLimit = 10s;

TEST(RuntimeTest, SpawnBlockingDeliversTheResultFromAPoolThread) {
  Runtime rt({.task_threads = 1, .blocking_threads = 2});
  const auto caller = std::this_thread::get_id();
  auto rx = rt.spawn_blocking([caller] {
    return std::this_thread::get_id() == caller ? std::string("caller") : std::string("pool");
  });
  auto got = rx.recv_for(kLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "pool");

  std::atomic<int> ran = 0;
  auto done = rt.spawn_blocking([&ran] { ++ran; });
  EXPECT_TRUE(done.recv_for(kLimit).has_value());  // void jobs deliver std::monostate
  EXPECT_EQ(ran, 1);
}

TEST(RuntimeTest, SpawnRunsTaskWithTheRuntimesStopToken) {
  Runtime rt;
  auto [tx, rx] = oneshot<bool>();
  ASSERT_TRUE(rt.spawn([tx = std::move(tx)](std::stop_token stop) mutable {
    tx.send(stop.stop_possible() && !stop.stop_requested());
  }));
  auto got = rx.recv_for(kLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST(RuntimeTest, ShutdownRefusesNewWork) {
  Runtime rt;
  rt.shutdown();
  bool ran = false;
  EXPECT_FALSE(rt.spawn([&ran] { ran = true; }));
  EXPECT_FALSE(rt.spawn_loop([&ran] { ran = true; }));
  auto rx = rt.spawn_blocking([&ran] {
    ran = true;
    return 1;
  });
  // The refused job was dropped, so its receiver is closed right away instead of hanging.
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  EXPECT_FALSE(ran);
  rt.shutdown();  // a second call is harmless
}

TEST(RuntimeTest, ShutdownStopsLoopsAndTasksThroughTheStopToken) {
  Runtime rt;
  std::atomic<bool> loop_stopped = false;
  std::atomic<bool> task_stopped = false;
  ASSERT_TRUE(rt.spawn_loop([&](std::stop_token stop) { loop_stopped = !sleep_for(1h, stop); }));
  ASSERT_TRUE(rt.spawn([&](std::stop_token stop) { task_stopped = !sleep_for(1h, stop); }));
  rt.shutdown();  // returns only once both have ended
  EXPECT_TRUE(loop_stopped);
  EXPECT_TRUE(task_stopped);
}

TEST(RuntimeTest, ShutdownRunsWorkQueuedBeforeIt) {
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  // The only thread of each pool waits for the stop token, so the work behind it is still
  // queued when shutdown begins: it must run, not be dropped.
  std::atomic<int> tasks_ran = 0;
  ASSERT_TRUE(rt.spawn([](std::stop_token stop) { sleep_for(1h, stop); }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rt.spawn([&] { ++tasks_ran; }));
  auto first = rt.spawn_blocking([stop = rt.stop_token()] { return sleep_for(1h, stop); });
  auto queued = rt.spawn_blocking([] { return 3; });
  rt.shutdown();
  EXPECT_EQ(tasks_ran, 5);
  EXPECT_EQ(first.try_recv().value(), false);
  EXPECT_EQ(queued.try_recv().value(), 3);
}

TEST(RuntimeTest, LoopsDoNotOccupyTaskThreads) {
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rt.spawn_loop([](std::stop_token stop) { sleep_for(1h, stop); }));
  }
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(rt.spawn([tx = std::move(tx)]() mutable { tx.send(7); }));
  auto got = rx.recv_for(kLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

TEST(RuntimeTest, ThrowingJobClosesItsReceiverAndKeepsThePool) {
  Runtime rt({.task_threads = 1, .blocking_threads = 1});
  auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.recv_for(kLimit).error(), RecvError::closed);
  // The single blocking thread is still alive.
  auto next = rt.spawn_blocking([] { return 2; });
  auto got = next.recv_for(kLimit);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 2);
}

}  // namespace
}  // namespace orvane::runtime
