// Injectable time: the wall clock, the steady clock and sleeping on the latter. Code that
// waits or timestamps takes a Clock&, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace orvane::runtime {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time as milliseconds since the Unix epoch.
  virtual std::int64_t now_unix_ms() const = 0;
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Waits `duration` of this clock's steady time or until `stop`; false when stopped.
  virtual bool sleep_for(std::chrono::steady_clock::duration duration,
                         std::stop_token stop) = 0;
};

// The operating system's clocks; sleeping takes real time.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  bool sleep_for(std::chrono::steady_clock::duration duration,
                 std::stop_token stop) override;
};

// A clock that moves only when told to. Both of its times move together with advance();
// a sleeper wakes once the clock has been advanced past its deadline, or on stop.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_unix_ms = 0);

  std::int64_t now_unix_ms() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  bool sleep_for(std::chrono::steady_clock::duration duration,
                 std::stop_token stop) override;

  void advance(std::chrono::steady_clock::duration by);

  // Waits, in real time up to `limit`, until at least `count` threads sleep on this clock,
  // so a test can advance time only once the code under test is waiting. False on timeout.
  bool wait_for_sleepers(std::size_t count, std::chrono::steady_clock::duration limit);

 private:
  const std::int64_t start_unix_ms_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::duration elapsed_{0};
  std::size_t sleepers_ = 0;
};

}  // namespace orvane::runtime
