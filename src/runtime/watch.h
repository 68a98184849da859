// Latest-value channel: one sender overwrites a single slot, any number of receivers read
// the newest value or wait for the next change. Nothing queues: a slow receiver skips the
// values it missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/recv_error.h"

namespace orvane::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_alive = true;
  std::size_t receivers = 1;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->cv.notify_all();
  }

  // Replaces the value and wakes the receivers waiting for a change.
  void send(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->cv.notify_all();
  }

  bool has_receivers() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)) {}
  // A copy is another receiver; it starts having seen what the original has seen.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The newest value, which then counts as seen.
  T get() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits until a value newer than the last one seen is there and returns it; closed when
  // the sender is gone and nothing new is left.
  Result changed(std::stop_token stop = {}) { return wait(std::nullopt, std::move(stop)); }

  template <class Rep, class Period>
  Result changed_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return wait(std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

 private:
  Result wait(std::optional<std::chrono::steady_clock::time_point> deadline,
              std::stop_token stop) {
    if (!state_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return state_->version != seen_ || !state_->sender_alive; };
    if (auto err = wait_ready(state_->cv, lock, deadline, std::move(stop), ready))
      return std::unexpected(*err);
    if (state_->version == seen_) return std::unexpected(RecvError::closed);
    seen_ = state_->version;
    return state_->value;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// A channel holding `initial`; the receiver starts having seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace orvane::runtime
