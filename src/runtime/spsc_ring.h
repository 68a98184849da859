// Lock-free single-producer single-consumer ring of trivially copyable elements, for audio
// samples moving from a capture thread to the mixer.
//
// One thread may push and one other thread may pop, at the same time, with no lock. The
// storage is allocated (and zero-filled, so that its pages are resident before the first
// real-time push) once, in the constructor. A push never waits and never overwrites unread
// elements: what does not fit is dropped and counted in lost().
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace orvane::runtime {

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::atomic<std::size_t>::is_always_lock_free);

 public:
  explicit SpscRing(std::size_t capacity)
      : capacity_(capacity), slots_(std::make_unique<T[]>(capacity)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }

  // Producer only. Writes as many elements from the front of `items` as there is room for
  // and returns that number; the rest is added to the lost count.
  std::size_t push(std::span<const T> items) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // Acquire: the consumer has finished reading the slots it released.
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t n = std::min(items.size(), capacity_ - (tail - head));
    const std::size_t at = capacity_ ? tail % capacity_ : 0;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(items.data(), first, slots_.get() + at);
    std::copy_n(items.data() + first, n - first, slots_.get());
    // Release: the consumer sees the written slots before the new tail.
    tail_.store(tail + n, std::memory_order_release);
    if (n < items.size()) lost_.fetch_add(items.size() - n, std::memory_order_relaxed);
    return n;
  }

  // Consumer only. Moves up to out.size() of the oldest elements into `out` and returns
  // how many it moved.
  std::size_t pop(std::span<T> out) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    // Acquire: the producer's writes to the slots up to tail are visible.
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t n = std::min(out.size(), tail - head);
    const std::size_t at = capacity_ ? head % capacity_ : 0;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(slots_.get() + at, first, out.data());
    std::copy_n(slots_.get(), n - first, out.data() + first);
    // Release: the producer may reuse the slots only after they were read.
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Elements waiting to be popped. Exact on the consumer's thread; on the producer's
  // thread it may be more than the truth (never less), so room is never overestimated.
  std::size_t available() const noexcept {
    // Head first: it never passes a tail read after it, so the difference cannot wrap.
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    return std::min(tail - head, capacity_);
  }

  // Elements dropped by push because the ring was full.
  std::uint64_t lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

  // The lost count, set back to zero in the same step.
  std::uint64_t take_lost() noexcept { return lost_.exchange(0, std::memory_order_relaxed); }

 private:
  // Fixed rather than std::hardware_destructive_interference_size, which GCC warns may
  // differ between compilation units; 64 bytes is the line size of the targets we build.
  static constexpr std::size_t kCacheLine = 64;

  // Positions count every element ever pushed or popped (a 64-bit count does not wrap in
  // practice); the slot is the position modulo the capacity. Each sits on its own cache
  // line so the two threads do not fight over one line.
  alignas(kCacheLine) std::atomic<std::size_t> head_{0};  // written by the consumer
  alignas(kCacheLine) std::atomic<std::size_t> tail_{0};  // written by the producer
  alignas(kCacheLine) std::atomic<std::uint64_t> lost_{0};
  alignas(kCacheLine) const std::size_t capacity_;
  const std::unique_ptr<T[]> slots_;
};

using SampleRing = SpscRing<float>;

}  // namespace orvane::runtime
