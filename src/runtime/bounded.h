// Bounded multi-producer single-consumer channel.
//
// Producers never wait: try_send refuses a value when the queue holds `capacity` values
// or the channel is closed. The channel closes when every sender is gone or when either
// side calls close(); the receiver still gets what was queued before it sees closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any cv;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {}
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->cv.notify_all();
  }

  // Queues `value` without waiting. False, with the value dropped, when the queue is
  // full, the channel is closed or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed || !state_->receiver_alive ||
        state_->queue.size() >= state_->capacity) {
      return false;
    }
    state_->queue.push_back(std::move(value));
    state_->cv.notify_all();
    return true;
  }

  // Closes the channel for every sender; what is queued stays for the receiver.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state)
      : state_(std::move(state)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  Result try_recv() {
    if (!state_) return std::unexpected(RecvError::closed);
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return pop();
    return std::unexpected(is_closed() ? RecvError::closed : RecvError::empty);
  }

  // Waits for the oldest queued value, the closing of the channel, or `stop`.
  Result recv(std::stop_token stop = {}) { return wait(std::nullopt, std::move(stop)); }

  template <class Rep, class Period>
  Result recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return wait(std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

  // Refuses further values; those already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->cv.notify_all();  // a receive waiting on another thread ends now
  }

 private:
  Result wait(std::optional<std::chrono::steady_clock::time_point> deadline,
              std::stop_token stop) {
    if (!state_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return !state_->queue.empty() || is_closed(); };
    if (auto err = wait_ready(state_->cv, lock, deadline, std::move(stop), ready))
      return std::unexpected(*err);
    if (!state_->queue.empty()) return pop();
    return std::unexpected(RecvError::closed);
  }

  // Both take the lock first.
  bool is_closed() const { return state_->closed || state_->senders == 0; }
  Result pop() {
    Result result(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return result;
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

// A channel that holds at most `capacity` unreceived values.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace orvane::runtime
