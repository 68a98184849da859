/*
 * Checks that participants are read in the background by one tracker at a time, and that the
 * shared running flag is released whether the reader returns or throws. Each test passes its own
 * reader, holds it at a promise where timing matters, and polls the flag to learn that the read is
 * over.
 */
#include "detect/participants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "lib/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"
#include "state/app.h"

namespace orvane::detect {
namespace {

using namespace std::chrono_literals;

bool released_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (participants_tracker_running().load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ParticipantsTrackerTest : public ::testing::Test {
 protected:
  // The flag is not part of the fixture and outlives it. Left at true, it would make the next
  // test's first request be refused.
  void TearDown() override {
    rt.shutdown();
    participants_tracker_running().store(false);
  }
  fakes::FakeShell shell;
  // With one thread in each pool, a single waiting job is enough to fill a pool.
  runtime::Runtime rt{{.task_threads = 1, .blocking_threads = 1}};
  runtime::ManualClock clock;
  // Built from the three members above, so it has to be declared after them.
  state::App app{.shell = shell, .runtime = rt, .clock = clock, .app_data_dir = {}};
};

TEST_F(ParticipantsTrackerTest, OneTrackerReadsAtATimeAndTheNextRequestAfterItStartsAnother) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> reads{0};
  auto slow = [&]() -> std::optional<ParticipantsReading> {
    ++reads;
    opened.wait();
    return std::nullopt;
  };
  ASSERT_TRUE(spawn_participants_tracker_once(app, "m1", 0, slow));
  EXPECT_FALSE(spawn_participants_tracker_once(app, "m1", 4000, slow));
  gate.set_value();
  ASSERT_TRUE(released_within(10s));
  EXPECT_TRUE(spawn_participants_tracker_once(app, "m1", 8000, slow));
  // The reader refers to locals of this test, so it must be finished before they go.
  ASSERT_TRUE(released_within(10s));
  EXPECT_EQ(reads, 2);
}

TEST_F(ParticipantsTrackerTest, AReaderThatFailsStillReleasesTheFlag) {
  auto failing = []() -> std::optional<ParticipantsReading> { throw std::runtime_error("reader failed"); };
  ASSERT_TRUE(spawn_participants_tracker_once(app, "m1", 0, failing));
  EXPECT_TRUE(released_within(10s));
}

// Transcription and voice detection may hold every thread of the blocking pool for
// minutes; the tracker's read then waits in that pool's queue, and no task thread waits
// with it.
TEST_F(ParticipantsTrackerTest, AFullBlockingPoolLeavesTheTaskPoolFree) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  (void)rt.spawn_blocking([opened] { opened.wait(); });
  std::atomic<bool> read{false};
  ASSERT_TRUE(spawn_participants_tracker_once(app, "m1", 0, [&]() -> std::optional<ParticipantsReading> {
    read = true;
    return std::nullopt;
  }));
  std::promise<void> ran;
  auto task = ran.get_future();
  ASSERT_TRUE(rt.spawn([&ran] { ran.set_value(); }));
  // Kept in a variable instead of asserted, so that the gate is opened even when the task did not
  // run.
  const bool task_ran = task.wait_for(10s) == std::future_status::ready;
  EXPECT_FALSE(read);  // the blocking pool is still busy
  gate.set_value();
  EXPECT_TRUE(task_ran) << "the only task thread waited for the blocking pool";
  ASSERT_TRUE(released_within(10s));
  EXPECT_TRUE(read);
  // The task refers to `ran`, which must live until the task has set it.
  if (!task_ran) task.wait();
}

}  // namespace
}  // namespace orvane::detect
