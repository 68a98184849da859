// The one-shot, bounded and latest-value channels.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/bounded.h"
#include "runtime/oneshot.h"
#include "runtime/stop_after.h"
#include "runtime/watch.h"

namespace orvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::StopAfter;

// Ceiling for waits that another event should end. A passing run finishes long before it, so its
// size only decides how long a failure takes to show.
constexpr auto kLimit = 10s;

// --- one-shot ---

TEST(OneshotTest, DeliversOneValueThenIsClosed) {
  // The payload can only be moved, so this would not compile if the channel copied the value
  // anywhere between send and recv.
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  EXPECT_TRUE(tx.send(std::make_unique<int>(5)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(6)));  // spent
  auto got = rx.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);
  // tx is still in scope, so closed here comes from the single value having been taken, not from a
  // dropped sender.
  EXPECT_EQ(rx.recv().error(), RecvError::closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(OneshotTest, DroppedSenderWakesAWaitingReceiverWithClosed) {
  auto [tx, rx] = oneshot<int>();
  // The optional gives the sender an end the test can choose: reset() destroys it on the other
  // thread, while a structured binding would live until the scope ends.
  std::optional<OneshotSender<int>> sender(std::move(tx));
  // The pause lets the main thread block in recv first. Should the drop win the race, recv still
  // reports closed, so slow scheduling cannot fail the test.
  std::jthread dropper([&sender] {
    std::this_thread::sleep_for(20ms);
    sender.reset();
  });
  StopAfter guard(kLimit);
  EXPECT_EQ(rx.recv(guard.token()).error(), RecvError::closed);
  EXPECT_FALSE(guard.fired()) << "the drop did not wake the receiver";
}

TEST(OneshotTest, WaitEndsOnTimeoutOrStopWhileTheSenderLives) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::timeout);
  std::stop_source stop;
  // The stop is requested before the wait starts, so recv has to notice a token that has already
  // fired, not just a later notification.
  stop.request_stop();
  EXPECT_EQ(rx.recv(stop.get_token()).error(), RecvError::stopped);
  // Neither consumed the channel.
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.recv_for(kLimit).value(), 3);
}

TEST(OneshotTest, SendToADroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  // gone took over the receiving end and destroyed it at its closing brace. The moved-from rx no
  // longer counts as a receiver, so the send must report failure.
  EXPECT_FALSE(tx.send(1));
}

// --- bounded ---

TEST(BoundedTest, FullChannelRefusesWithoutBlockingAndKeepsOrder) {
  auto [tx, rx] = bounded<int>(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(8));  // full: refused at once (a blocking send would hang here)
  // Taking 0 leaves seven values in eight slots, so 9 fits and 10 is refused again.
  EXPECT_EQ(rx.recv().value(), 0);
  EXPECT_TRUE(tx.try_send(9));   // one slot is free again
  EXPECT_FALSE(tx.try_send(10));
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  // 8 and 10 are missing because a refused value is never queued, not even once room appears.
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9}));
  // The sender is alive, so a drained channel reads as empty rather than closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
}

// Each way of closing: the queued values still come out, in order, then closed.
TEST(BoundedTest, ClosingDrainsQueuedValuesBeforeClosed) {
  enum class Close { all_senders_dropped, sender_close, receiver_close };
  for (Close how : {Close::all_senders_dropped, Close::sender_close, Close::receiver_close}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [tx, rx] = bounded<int>(8);
    // tx is moved from, not copied, so first and second are the only live senders. A third one
    // left in tx would keep the channel open after both resets.
    std::optional<BoundedSender<int>> first(std::move(tx));
    std::optional<BoundedSender<int>> second(*first);  // a copy is a second producer
    ASSERT_TRUE(first->try_send(1));
    ASSERT_TRUE(second->try_send(2));
    switch (how) {
      case Close::all_senders_dropped:
        first.reset();
        EXPECT_TRUE(second->try_send(3));  // still open while one sender lives
        second.reset();
        break;
      case Close::sender_close:
        ASSERT_TRUE(first->try_send(3));
        first->close();
        // close() on one sender closes the channel for its copies too, although second itself was
        // never closed.
        EXPECT_FALSE(second->try_send(4));
        break;
      case Close::receiver_close:
        ASSERT_TRUE(first->try_send(3));
        rx.close();
        EXPECT_FALSE(first->try_send(4));
        break;
    }
    EXPECT_EQ(rx.recv().value(), 1);
    EXPECT_EQ(rx.recv().value(), 2);
    // If closing went unnoticed, the receive after the last value would wait forever; the guard
    // turns that into a stopped error and a failed check.
    StopAfter guard(kLimit);
    EXPECT_EQ(rx.recv(guard.token()).value(), 3);
    EXPECT_EQ(rx.recv(guard.token()).error(), RecvError::closed);
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
  }
}

// The same ways of closing, done on another thread while the receiver waits.
TEST(BoundedTest, ClosingWakesAWaitingReceiver) {
  enum class Close { all_senders_dropped, sender_close, receiver_close };
  for (Close how : {Close::all_senders_dropped, Close::sender_close, Close::receiver_close}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [tx, rx] = bounded<int>(8);
    std::optional<BoundedSender<int>> sender(std::move(tx));
    // Declared after sender and rx, so it is joined before either is destroyed. In the
    // receiver_close case it calls close() on the same rx the main thread is blocked in, so those
    // two calls must work concurrently.
    std::jthread closer([&] {
      std::this_thread::sleep_for(20ms);
      switch (how) {
        case Close::all_senders_dropped: sender.reset(); break;
        case Close::sender_close: sender->close(); break;
        case Close::receiver_close: rx.close(); break;
      }
    });
    StopAfter guard(kLimit);
    EXPECT_EQ(rx.recv(guard.token()).error(), RecvError::closed);
    EXPECT_FALSE(guard.fired()) << "closing did not wake the receiver";
  }
}

TEST(BoundedTest, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  // Eight slots for 8000 values keep the producers running into a full channel, which exercises
  // the refusal and retry path.
  auto [tx, rx] = bounded<std::pair<int, int>>(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of tx that is destroyed along with its closure, so the last producer
    // to finish closes the channel.
    producers.emplace_back([sender = tx, p]() mutable {
      // A refused pair is offered again until it is accepted; moving on to the next i would leave
      // a gap that the consumer reports.
      for (int i = 0; i < kEach; ++i) {
        while (!sender.try_send({p, i})) std::this_thread::yield();
      }
    });
  }
  { auto drop = std::move(tx); }  // the channel closes once every producer is done
  // Order is promised per producer only. Pairs of different producers may interleave freely, so
  // each one has its own expected next index.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  StopAfter guard(kLimit);
  // The loop ends on any error, closed as well as stopped, so the fired() check afterwards is
  // needed to tell a normal end from a timeout.
  while (auto v = rx.recv(guard.token())) {
    auto [p, i] = *v;
    ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
    ++next[p];
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
  EXPECT_FALSE(guard.fired());
}

TEST(BoundedTest, WaitEndsOnStopOrTimeoutAndDroppedReceiverRefuses) {
  auto [tx, rx] = bounded<int>(1);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::timeout);
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Nothing is queued and tx is alive, so only the stop from the other thread can end this wait.
  EXPECT_EQ(rx.recv(stop.get_token()).error(), RecvError::stopped);
  { auto gone = std::move(rx); }
  // The single slot is free, so the refusal can only come from the missing receiver.
  EXPECT_FALSE(tx.try_send(1));
}

// --- latest value ---

TEST(WatchTest, KeepsOnlyTheNewestValue) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(rx.get(), 0);
  EXPECT_EQ(rx.changed_for(1ms).error(), RecvError::timeout);  // the initial value is seen
  for (int i = 1; i <= 100; ++i) tx.send(i);
  // None of the 100 sends waits for a reader. Each replaces the value before it, so one change is
  // reported and it carries 100.
  EXPECT_EQ(rx.changed_for(kLimit).value(), 100);
  EXPECT_EQ(rx.changed_for(1ms).error(), RecvError::timeout);  // one change, not a queue
  tx.send(101);
  EXPECT_EQ(rx.get(), 101);
  EXPECT_EQ(rx.changed_for(1ms).error(), RecvError::timeout);  // get() marks it seen
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.changed(stop.get_token()).error(), RecvError::stopped);
}

TEST(WatchTest, ChangedWakesOnSendFromAnotherThread) {
  auto [tx, rx] = watch<int>(0);
  // The closure owns the sender and drops it right after the send. The receiver must still get 42,
  // because an unseen value comes before closed.
  std::jthread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(42);
  });
  EXPECT_EQ(rx.changed_for(kLimit).value(), 42);
}

TEST(WatchTest, DroppedSenderClosesAfterTheLastUnseenValue) {
  auto [tx, rx] = watch<int>(0);
  std::optional<WatchSender<int>> sender(std::move(tx));
  sender->send(7);
  sender.reset();
  EXPECT_EQ(rx.changed().value(), 7);
  EXPECT_EQ(rx.changed().error(), RecvError::closed);
  // Closing ends the changes but not the value: get() still returns the last one.
  EXPECT_EQ(rx.get(), 7);
}

TEST(WatchTest, DroppedSenderWakesAWaitingReceiver) {
  auto [tx, rx] = watch<int>(0);
  std::optional<WatchSender<int>> sender(std::move(tx));
  std::jthread dropper([&sender] {
    std::this_thread::sleep_for(20ms);
    sender.reset();
  });
  StopAfter guard(kLimit);
  // The initial 0 counts as seen, so there is no value to return and only the drop can end the
  // wait.
  EXPECT_EQ(rx.changed(guard.token()).error(), RecvError::closed);
  EXPECT_FALSE(guard.fired()) << "the drop did not wake the receiver";
}

TEST(WatchTest, SenderKnowsWhetherAnyReceiverIsLeft) {
  auto [tx, rx] = watch<int>(0);
  std::optional<WatchReceiver<int>> copy(rx);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.has_receivers());
  tx.send(1);
  EXPECT_EQ(copy->changed_for(kLimit).value(), 1);  // a copy has its own view
  // The original receiver is already gone, so this drops the last one and has_receivers() turns
  // false.
  copy.reset();
  EXPECT_FALSE(tx.has_receivers());
}

}  // namespace
}  // namespace orvane::runtime
