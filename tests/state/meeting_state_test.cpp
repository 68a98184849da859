/*
 * Covers the meeting's timing and the objects that guard its state: the duration arithmetic, a
 * lock that a failing holder poisons, a flag that admits one start at a time, and a stop signal.
 * Locks, tickets and signals act when they are destroyed, so the inner braces in these tests set
 * the moment at which that happens.
 */
#include "state/meeting_state.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::state {
namespace {

TEST(MeetingDurationTest, RunningTimeLessEveryPausedMillisecondNeverBelowZero) {
  constexpr std::int64_t t = 1'700'000'000'000;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // In "both kinds", 95,000 ms have passed, 20,000 went to finished pauses and the open one took
  // 95,000 - 90,000 = 5,000, which leaves 70,000. In the extreme cases a plain subtraction or sum
  // would overflow the signed type, so the result has to be clamped to the largest value or to 0.
  struct Case {
    const char* what;
    std::int64_t started, ended, paused_total;
    std::optional<std::int64_t> paused_at;
    std::uint64_t expected;
  } cases[] = {
      {"no pause", t, t + 80'000, 0, std::nullopt, 80'000},
      {"finished pauses", t, t + 65'000, 5'000, std::nullopt, 60'000},
      {"pause still open at the stop", t, t + 80'000, 0, t + 60'000, 60'000},
      {"both kinds", t, t + 95'000, 20'000, t + 90'000, 70'000},
      {"open pause that starts after the stop counts 0", t, t + 80'000, 0, t + 90'000, 80'000},
      {"paused longer than elapsed", t, t + 10'000, 20'000, std::nullopt, 0},
      {"paused exactly the elapsed time", t, t + 10'000, 10'000, std::nullopt, 0},
      {"clock set back before the start", t, t - 5'000, 0, std::nullopt, 0},
      {"negative paused total counts as 0", t, t + 1'000, -50'000, std::nullopt, 1'000},
      {"extreme readings saturate", min, max, 0, std::nullopt, static_cast<std::uint64_t>(max)},
      {"extreme open pause", 0, max, max, min, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(meeting_duration_ms(c.started, c.ended, c.paused_total, c.paused_at), c.expected) << c.what;
}

TEST(SharedMeetingStateTest, AHolderThatFailsPoisonsTheLockForEveryLaterHolder) {
  SharedMeetingState shared;
  {
    auto state = shared.lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(std::holds_alternative<Idle>(**state));
  }
  {
    auto state = shared.lock();  // a holder that leaves normally poisons nothing
    ASSERT_TRUE(state.has_value());
  }
  EXPECT_FALSE(shared.poisoned());
  // The exception unwinds through `state` while it holds the lock, and that is what poisons it. By
  // the time the handler runs, the lock has been released.
  try {
    auto state = shared.lock();
    throw std::runtime_error("fails inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.poisoned());
  // `again` is still alive when the thread below asks, so a refusal that kept the lock would leave
  // that thread waiting and the join would not return.
  auto again = shared.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // The refused lock is released: another thread can ask too.
  std::thread([&] { EXPECT_FALSE(shared.lock().has_value()); }).join();
}

TEST(SharedMeetingStateTest, OnlyOneStartHoldsTheFlagAndItClearsItWhenItEnds) {
  SharedMeetingState shared;
  {
    auto first = shared.begin_start();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(shared.start_in_progress());
    {
      // The refused result is destroyed at the end of this block, which must not clear the flag
      // that `first` still holds.
      auto second = shared.begin_start();
      EXPECT_FALSE(second.has_value());
    }
    EXPECT_TRUE(shared.start_in_progress()) << "a refused start leaves the flag alone";
  }
  EXPECT_FALSE(shared.start_in_progress());

  // Many at once: exactly one wins each round.
  std::atomic<int> winners{0};
  // Holds the threads back until all of them exist, so that their attempts really overlap.
  std::atomic<bool> go{false};
  // Declared outside the threads so that the winner's ticket outlives its own attempt. If the
  // ticket died inside the thread, the flag would clear and a slower thread could win as well,
  // making the count 2.
  std::vector<std::optional<SharedMeetingState::StartTicket>> tickets(8);
  std::vector<std::thread> threads;
  for (auto& ticket : tickets)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (auto t = shared.begin_start()) {
        ++winners;
        ticket.emplace(std::move(*t));
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners, 1);
}

TEST(StopSignalTest, DroppingTheSignalStopsItsToken) {
  // Lives outside the block so it can be asked after the signal is gone. A stop_token shares
  // ownership of its stop state, so this is valid.
  std::stop_token token;
  {
    StopSignal signal;
    token = signal.token();
    EXPECT_FALSE(token.stop_requested());
  }
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace orvane::state
