// A channel for exactly one value, from one sender to one receiver. A sender
// destroyed without sending wakes the receiver with "dropped" (nothing); a send
// after the receiver has gone is dropped and reported as not delivered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/completion.hpp"
#include "core/runtime/small_mutex.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

namespace detail {

// The value stays in the state until the receiver takes it: a waiting
// receiver is only told to look again.
template <class T>
class OneshotState {
 public:
  // False when the receiver is gone (the value is then destroyed by the
  // caller, outside the lock).
  bool send(T& value) {
    Waiter<> receiver;
    {
      std::lock_guard lock(mu_);
      sender_alive_ = false;
      if (!receiver_alive_) return false;
      value_.emplace(std::move(value));
      receiver = take_waiter();
    }
    if (receiver) std::move(receiver).resume(error_code{});
    return true;
  }

  void drop_sender() {
    Waiter<> receiver;
    {
      std::lock_guard lock(mu_);
      if (!sender_alive_) return;
      sender_alive_ = false;
      receiver = take_waiter();
    }
    if (receiver) std::move(receiver).resume(error_code{});
  }

  void drop_receiver() {
    std::optional<T> value;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    value.swap(value_);
  }

  static Task<std::optional<T>> recv(std::shared_ptr<OneshotState> self) {
    for (;;) {
      bool settled = false;
      std::optional<T> value;
      {
        std::lock_guard lock(self->mu_);
        if (self->value_ || !self->sender_alive_) {
          settled = true;
          value.swap(self->value_);
        }
      }
      if (settled) co_return value;
      co_await suspend<void(error_code)>(
          [&self_in_frame = self](auto handler) { wait(self_in_frame, std::move(handler)); });
    }
  }

 private:
  template <class Handler>
  static void wait(std::shared_ptr<OneshotState> self, Handler handler) {
    const auto id = self->waits_.fetch_add(1, std::memory_order_relaxed) + 1;
    Waiter<> waiter(std::move(handler));
    on_cancellation(waiter, [self, id] { self->cancel(id); });
    {
      std::lock_guard lock(self->mu_);
      if (!self->value_ && self->sender_alive_) {
        self->waiter_ = std::move(waiter);
        self->waiter_id_ = id;
        return;
      }
    }
    std::move(waiter).resume(error_code{});
  }

  Waiter<> take_waiter() {
    Waiter<> waiter = std::move(waiter_);
    waiter_id_ = 0;
    return waiter;
  }

  void cancel(std::uint64_t id) {
    Waiter<> waiter;
    {
      std::lock_guard lock(mu_);
      if (waiter_id_ != id || !waiter_) return;
      waiter = take_waiter();
    }
    std::move(waiter).resume(aborted());
  }

  SmallMutex mu_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  Waiter<> waiter_;
  std::uint64_t waiter_id_ = 0;
  std::atomic<std::uint64_t> waits_{0};
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    OneshotSender(std::move(other)).swap(*this);
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Consumes the sender. Never waits; false when the receiver is gone.
  bool send(T value) && {
    auto state = std::move(state_);
    return state->send(value);
  }

  void swap(OneshotSender& other) noexcept { state_.swap(other.state_); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    OneshotReceiver(std::move(other)).swap(*this);
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, or nothing when the sender was dropped without sending (or the
  // value was already taken).
  Task<std::optional<T>> recv() const { return detail::OneshotState<T>::recv(state_); }

  void swap(OneshotReceiver& other) noexcept { state_.swap(other.state_); }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace korvane::runtime
