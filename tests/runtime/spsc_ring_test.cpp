#include "runtime/spsc_ring.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::runtime {
namespace {

// Floats hold every integer below 2^24 exactly, so a counting sequence checks order.
std::vector<float> counting(std::size_t from, std::size_t count) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

std::vector<float> pop_all(SampleRing& ring) {
  std::vector<float> out(ring.capacity() + 1);
  out.resize(ring.pop(out));
  return out;
}

// Pops until `done` is set and the ring is empty; the samples in the order read.
std::vector<float> consume(SampleRing& ring, const std::atomic<bool>& done) {
  std::vector<float> got;
  std::vector<float> buf(613);
  for (;;) {
    const bool finished = done.load();  // read before the pop that may find the ring empty
    const std::size_t n = ring.pop(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) continue;
    if (finished) return got;
    std::this_thread::yield();
  }
}

// Index of the first sample that breaks start, start + 1, ...; got.size() when none does.
std::size_t first_gap(const std::vector<float>& got, std::size_t start) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != static_cast<float>(start + i)) return i;
  }
  return got.size();
}

// Single-threaded: the exact split between written and lost, across the wrap-around.
TEST(SpscRingTest, FullRingWritesWhatFitsAndCountsTheRest) {
  struct Case {
    std::size_t capacity, prefill, drained, pushed;
  };
  for (const Case& c : {Case{10, 0, 0, 25}, Case{10, 7, 5, 9}, Case{10, 7, 7, 10},
                        Case{1000, 600, 300, 1000}, Case{7, 3, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.prefill << "/" << c.drained
                                    << "/" << c.pushed);
    SampleRing ring(c.capacity);
    ASSERT_EQ(ring.push(counting(0, c.prefill)), c.prefill);
    std::vector<float> drained(c.drained);
    ASSERT_EQ(ring.pop(drained), c.drained);
    EXPECT_EQ(drained, counting(0, c.drained));

    const std::size_t room = c.capacity - (c.prefill - c.drained);
    const std::size_t fits = std::min(room, c.pushed);
    EXPECT_EQ(ring.push(counting(c.prefill, c.pushed)), fits);
    EXPECT_EQ(ring.lost(), c.pushed - fits);
    EXPECT_EQ(ring.available(), c.prefill - c.drained + fits);

    // Unread samples were never overwritten; the dropped ones are the tail of the push.
    EXPECT_EQ(pop_all(ring), counting(c.drained, c.prefill - c.drained + fits));
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(ring.take_lost(), c.pushed - fits);
    EXPECT_EQ(ring.lost(), 0u);
  }
}

// A real producer and consumer. The producer pushes only when the ring has room for the
// whole chunk, so nothing may be lost and the consumer must see 0, 1, 2, ... in order.
TEST(SpscRingTest, ThreadsTransferALongSequenceInOrder) {
  constexpr std::size_t kTotal = 4'000'000;
  SampleRing ring(4099);  // not a power of two, far smaller than the total: many wraps
  std::atomic<bool> done = false;
  std::jthread producer([&] {
    std::size_t next = 0;
    std::size_t chunk = 1;
    while (next < kTotal) {
      chunk = std::min(chunk % 997 + 1, kTotal - next);  // sizes 1..997, varied
      const auto data = counting(next, chunk);
      while (ring.capacity() - ring.available() < chunk) std::this_thread::yield();
      EXPECT_EQ(ring.push(data), chunk);
      next += chunk;
    }
    done = true;
  });
  const auto got = consume(ring, done);
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_EQ(first_gap(got, 0), got.size());
  EXPECT_EQ(ring.lost(), 0u);
}

// The consumer stalls while the producer runs on: exactly the overflow is counted, the
// samples kept are the oldest ones, and after the stall the stream goes on in order.
TEST(SpscRingTest, StalledConsumerLosesExactlyTheOverflow) {
  constexpr std::size_t kCapacity = 1000;
  constexpr std::size_t kChunk = 300;  // does not divide the capacity: a partial write
  constexpr std::size_t kChunks = 10;
  SampleRing ring(kCapacity);
  std::atomic<bool> stalled_phase_done = false;
  std::atomic<bool> resumed = false;
  std::atomic<bool> done = false;
  std::jthread producer([&] {
    std::size_t next = 0;
    for (std::size_t i = 0; i < kChunks; ++i, next += kChunk) ring.push(counting(next, kChunk));
    stalled_phase_done = true;
    while (!resumed) std::this_thread::yield();
    for (std::size_t i = 0; i < kChunks; ++i, next += kChunk) {
      while (ring.capacity() - ring.available() < kChunk) std::this_thread::yield();
      ring.push(counting(next, kChunk));
    }
    done = true;
  });
  while (!stalled_phase_done) std::this_thread::yield();

  EXPECT_EQ(ring.take_lost(), kChunks * kChunk - kCapacity);
  EXPECT_EQ(pop_all(ring), counting(0, kCapacity));
  resumed = true;

  // Once the consumer keeps up again, everything arrives and nothing more is lost.
  EXPECT_EQ(consume(ring, done), counting(kChunks * kChunk, kChunks * kChunk));
  EXPECT_EQ(ring.lost(), 0u);
}

}  // namespace
}  // namespace orvane::runtime
