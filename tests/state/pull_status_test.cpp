#include "state/pull_status.h"

#include <gtest/gtest.h>

namespace orvane::state {
namespace {

// The report belongs to the pull of one account generation: another generation's reader
// sees none, and only its own pull clears it.
TEST(PullTracker, ReportsThePullOfTheAccountItIsRead) {
  PullTracker tracker;
  EXPECT_FALSE(tracker.read(3).has_value());
  tracker.fetching(3);
  ASSERT_TRUE(tracker.read(3).has_value());
  EXPECT_FALSE(tracker.read(3)->error.has_value());
  EXPECT_FALSE(tracker.read(4).has_value()) << "a signed-out account's pull is shown";

  (void)tracker.waiting(3, "get_meetings_page: server(500, \"down\")", 1234);
  EXPECT_EQ(tracker.read(3)->error, "get_meetings_page: server(500, \"down\")");
  EXPECT_EQ(tracker.read(3)->retry_at, 1234);

  tracker.fetching(4);  // the next account's pull
  tracker.ended(3);     // the old one gives up after it
  EXPECT_TRUE(tracker.read(4).has_value());
  tracker.ended(4);
  EXPECT_FALSE(tracker.read(4).has_value());
}

// A try-now wakes a waiting pull only, also one asked before the pull began to sleep;
// a try that runs has nothing to wake.
TEST(PullTracker, ATryNowWakesOnlyAWaitingPull) {
  PullTracker tracker;
  EXPECT_FALSE(tracker.try_now());
  tracker.fetching(1);
  EXPECT_FALSE(tracker.try_now());
  const std::stop_token woken = tracker.waiting(1, "x", 10);
  EXPECT_FALSE(woken.stop_requested());
  EXPECT_TRUE(tracker.try_now());
  EXPECT_TRUE(woken.stop_requested());
  const std::stop_token next = tracker.waiting(1, "x", 20);
  EXPECT_FALSE(next.stop_requested()) << "an earlier try-now ends the next wait too";
}

}  // namespace
}  // namespace orvane::state
