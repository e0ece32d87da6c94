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

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/completion.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

namespace detail {

template <class T>
class OneshotState {
 public:
  // The value goes to a waiting receiver directly; false when the receiver is
  // gone (the value is destroyed by the caller, outside the lock).
  bool send(T& value) {
    std::optional<Waiter<std::optional<T>>> waiter;
    {
      std::lock_guard lock(mu_);
      sender_alive_ = false;
      if (!receiver_alive_) return false;
      if (!waiter_) {
        value_.emplace(std::move(value));
        return true;
      }
      waiter = std::move(waiter_);
      waiter_.reset();
    }
    std::move(*waiter).resume(error_code{}, std::optional<T>(std::move(value)));
    return true;
  }

  void drop_sender() {
    std::optional<Waiter<std::optional<T>>> waiter;
    {
      std::lock_guard lock(mu_);
      if (!sender_alive_) return;
      sender_alive_ = false;
      waiter = std::move(waiter_);
      waiter_.reset();
    }
    if (waiter) std::move(*waiter).resume(error_code{}, std::optional<T>());
  }

  void drop_receiver() {
    std::optional<T> value;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    value.swap(value_);
  }

  static Task<std::optional<T>> recv(std::shared_ptr<OneshotState> self) {
    bool ready = false;
    std::optional<T> value;
    {
      std::lock_guard lock(self->mu_);
      if (self->value_ || !self->sender_alive_) {
        ready = true;
        value.swap(self->value_);
      }
    }
    if (ready) co_return value;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(error_code, std::optional<T>)>(
        [&self_in_frame = self](auto handler) {
          auto self = self_in_frame;
          const auto id = ++self->waits_;
          Waiter<std::optional<T>> waiter(std::move(handler));
          on_cancellation(waiter, [self, id] { self->cancel(id); });
          std::optional<T> ready;
          {
            std::lock_guard lock(self->mu_);
            if (!self->value_ && self->sender_alive_) {
              self->waiter_.emplace(std::move(waiter));
              self->waiter_id_ = id;
              return;
            }
            ready.swap(self->value_);
          }
          std::move(waiter).resume(error_code{}, std::move(ready));
        },
        boost::asio::use_awaitable);
  }

 private:
  void cancel(std::uint64_t id) {
    std::optional<Waiter<std::optional<T>>> waiter;
    {
      std::lock_guard lock(mu_);
      if (!waiter_ || waiter_id_ != id) return;
      waiter = std::move(waiter_);
      waiter_.reset();
    }
    std::move(*waiter).resume(aborted(), std::optional<T>());
  }

  std::mutex mu_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  std::optional<Waiter<std::optional<T>>> waiter_;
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
