// Automatic summaries that failed for a passing cause are tried again while the program
// runs: after a wait on the clock, or when a sign-in ends the signed-out spell, and only
// a bounded number of times. The clock is moved by hand.
#include "summary/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/auth.h"
#include "db/account_owner.h"
#include "summary/auto.h"
#include "summary_fixture.h"

namespace orvane::summary {
namespace {

using fakes::FakeReply;
using test::kSummarizeRoute;
using test::summary_answer;
using namespace std::chrono_literals;

// Bounds real waiting in these tests. It is separate from the manual clock, which moves only when
// a test advances it.
constexpr auto kLimit = 10s;
// Two further tries after the first failure: the first is due after 1 s and the second after a
// doubled wait of 2 s, which is still under the 4 s ceiling.
constexpr RetryPolicy kPolicy{.max_tries = 2, .first_wait = 1s, .longest_wait = 4s};

// Waits, up to kLimit, until `done` holds.
template <class Pred>
bool eventually(Pred done) {
  // The deadline uses the real steady clock, since the work being waited for runs on other threads
  // whatever the manual clock says.
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Puts one meeting with one chunk in the database before installing the automatic summaries with
// the short policy. The base SetUp must come first, because it opens the pool that add_meeting and
// add_chunk write through.
struct Retries : test::SummaryFixture {
  void SetUp() override {
    test::SummaryFixture::SetUp();
    add_meeting("m1");
    add_chunk("m1", "words", 0);
    install_auto_summaries(app, kPolicy);
  }
  bool summary_stored() { return count("SELECT COUNT(*) FROM summaries WHERE meeting_id = 'm1'") == 1; }
  // Waits until the retry loop sleeps on the clock, then moves the clock on.
  void advance_when_waiting(std::chrono::milliseconds by) {
    // Advancing before the loop sleeps could move the clock ahead of the moment its wait is
    // measured from, and the loop would then sleep on with nobody left to wake it.
    ASSERT_TRUE(auth.clock.wait_for_sleepers(1, kLimit));
    auth.clock.advance(by);
  }
};

// The scripted replies are used in order: the 500 answers the first try and the 200 the second.
TEST_F(Retries, ASummaryThatFailedOnABackendFaultIsStoredOnceTheBackendAnswers) {
  auth.server.script("POST", kSummarizeRoute,
                     {FakeReply{500, "upstream down"}, FakeReply{200, summary_answer("null", R"([{"text":"a"}])")}});
  app.hooks.spawn_auto_summary(app, "m1");
  // Waiting for the first request proves that the first try reached the backend, so the missing
  // summary below is not just a task that has yet to start.
  ASSERT_TRUE(eventually([&] { return requests().size() == 1; }));
  EXPECT_FALSE(summary_stored());

  advance_when_waiting(kPolicy.first_wait);
  ASSERT_TRUE(eventually([&] { return summary_stored(); }));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(texts("SELECT text FROM action_items"), std::vector<std::string>{"a"});
  // The fault that passed must leave no failure mark on the meeting once its summary is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE summary_failed_at IS NOT NULL"), 0);
}

TEST_F(Retries, ASummaryThatFailedSignedOutWaitsForTheSignInAndIsThenStored) {
  // The meeting is uid-1's, whose session went away: its own sign-in keeps the data.
  {
    auto lease = pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(db::record_account_owner(**lease, "uid-1").has_value());
  }
  sign_out();
  answer({200, summary_answer("null", "[]")});
  app.hooks.spawn_auto_summary(app, "m1");
  // Moves past the first wait while still signed out. The single request counted at the end shows
  // that no try made in this state reached the summarise route.
  advance_when_waiting(kPolicy.first_wait);
  EXPECT_FALSE(summary_stored());

  auth.server.reply("POST", fakes::kSignInPath,
                    fakes::firebase_sign_in_reply(fakes::id_token_for(auth.now_s() + 3600), "rt-2", "uid-1"));
  auth.server.reply("POST", "/backend/v1/auth/bootstrap", {200, "{}"});
  // The clock is not advanced again after this point, so the sign-in itself has to set off the try
  // that stores the summary.
  ASSERT_TRUE(commands::sign_in_with_password(app, "a@b.c", "secret").has_value());
  ASSERT_TRUE(eventually([&] { return summary_stored(); }));
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Retries, ALastingFailureOnARetryMarksTheMeetingAndEndsTheTries) {
  // The 500 is worth another try, the 400 is not. One try would still be left under the policy, so
  // the end comes from the kind of failure and not from the count.
  auth.server.script("POST", kSummarizeRoute, {FakeReply{500, "down"}, FakeReply{400, "bad request"}});
  app.hooks.spawn_auto_summary(app, "m1");
  advance_when_waiting(kPolicy.first_wait);
  // The failure mark is the signal to wait for: it shows that the second answer has been handled,
  // so the request count and the missing summary can then be checked.
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM meetings WHERE summary_failed_at IS NOT NULL") == 1; }));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_FALSE(summary_stored());
}

TEST(SummaryRetriesTest, TriesAreBoundedAndAWakeMakesEveryWaitingMeetingDue) {
  runtime::ManualClock clock;
  SummaryRetries retries(clock, kPolicy);
  // Guards `tried`, which the loop's thread appends to while the test's thread reads copies of it.
  std::mutex mutex;
  std::vector<std::string> tried;  // "<id> again" when another try was granted
  std::stop_source stop;
  // failed() returns whether another try is granted. These two calls stand for the first failures
  // and put both meetings in the queue before the loop starts.
  ASSERT_TRUE(retries.failed("m1"));
  ASSERT_TRUE(retries.failed("m2"));
  std::thread loop([&] {
    retries.run(
        stop.get_token(), [] { return true; },
        [&](const std::string& id) {
          // Each attempt reports a failure again from inside the callback. For m1 the second
          // failure is granted another try and the third is refused, which gives "m1 again" and
          // then "m1 done".
          const bool again = retries.failed(id);
          std::lock_guard lock(mutex);
          tried.push_back(id + (again ? " again" : " done"));
        });
  });
  auto tries = [&] {
    std::lock_guard lock(mutex);
    return tried;
  };

  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  retries.wake();  // no wait: both are due now
  ASSERT_TRUE(eventually([&] { return tries().size() == 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  // The second wait is 2 s, so moving on by 4 s makes both meetings due at once.
  clock.advance(kPolicy.longest_wait);  // past the second, doubled wait
  ASSERT_TRUE(eventually([&] { return tries().size() == 4; }));
  EXPECT_THAT(tries(), ::testing::ElementsAre("m1 again", "m2 again", "m1 done", "m2 done"));
  // A meeting whose tries are used up leaves the queue, so a later wake would not bring it back.
  EXPECT_TRUE(retries.waiting().empty());

  // The stop must be requested before the join, which would otherwise wait on a loop that has no
  // reason to return.
  stop.request_stop();
  loop.join();
}

// The readiness check comes between a meeting falling due and its attempt. A refusal costs the
// meeting nothing: it stays queued, and the loop sleeps until it is woken.
TEST(SummaryRetriesTest, WhileNotReadyADueMeetingIsNotTriedButWaitsForAWake) {
  runtime::ManualClock clock;
  SummaryRetries retries(clock, kPolicy);
  std::atomic<bool> ready{false};
  std::atomic<int> asked{0}, attempts{0};
  std::stop_source stop;
  ASSERT_TRUE(retries.failed("m1"));
  std::thread loop([&] {
    retries.run(
        stop.get_token(),
        [&] {
          ++asked;
          return ready.load();
        },
        [&](const std::string& id) {
          // Forgetting the meeting stands for a finished try: it takes the id out of the queue, so
          // the attempt count stays at one.
          retries.forget(id);
          ++attempts;
        });
  });

  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));
  clock.advance(kPolicy.first_wait);
  // One question to the readiness check proves that the loop saw the due meeting, so the zero
  // attempts below are a refusal and not a loop that has yet to wake.
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kLimit));  // asleep again, having tried nothing
  EXPECT_EQ(attempts.load(), 0);
  EXPECT_THAT(retries.waiting(), ::testing::ElementsAre("m1"));

  // The flag is set before the wake. In the other order the loop could wake, still read false and
  // go back to sleep with no further wake coming.
  ready = true;
  retries.wake();
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  EXPECT_TRUE(retries.waiting().empty());

  stop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace orvane::summary
