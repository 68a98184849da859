// One-shot channel: a sender that delivers at most one value to one receiver.
//
// A sender destroyed without sending closes the channel, so a waiting receiver always
// wakes: with the value, or with RecvError::closed. For a signal without payload use
// std::monostate as T.
#pragma once

#include <chrono>
#include <condition_variable>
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
struct OneshotState {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value` and spends the sender. False when the receiver is gone (the value is
  // dropped) or the sender was already spent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (state->receiver_alive) state->value.emplace(std::move(value));
    state->cv.notify_all();
    return state->receiver_alive;
  }

 private:
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->cv.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = std::expected<T, RecvError>;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value if it has arrived; empty while the sender may still send; closed otherwise
  // (also once the value has been taken).
  Result try_recv() {
    if (!state_) return std::unexpected(RecvError::closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) return take();
    return std::unexpected(state_->sender_alive ? RecvError::empty : RecvError::closed);
  }

  // Waits for the value, the closing of the channel, or `stop`.
  Result recv(std::stop_token stop = {}) { return wait(std::nullopt, std::move(stop)); }

  template <class Rep, class Period>
  Result recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return wait(std::chrono::steady_clock::now() + timeout, std::move(stop));
  }

 private:
  Result wait(std::optional<std::chrono::steady_clock::time_point> deadline,
              std::stop_token stop) {
    if (!state_) return std::unexpected(RecvError::closed);
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return state_->value.has_value() || !state_->sender_alive; };
    if (auto err = wait_ready(state_->cv, lock, deadline, std::move(stop), ready))
      return std::unexpected(*err);
    if (state_->value) return take();
    return std::unexpected(RecvError::closed);
  }

  // Caller holds the lock and has checked that a value is there.
  Result take() {
    Result result(std::move(*state_->value));
    state_->value.reset();
    return result;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace orvane::runtime
