// A wake-up for one waiting coroutine, where waiter and notifier run on the same
// executor (one connection's context): no lock, no timer, nothing the reactor
// must hear of. The signal must outlive the coroutines that wait on it.
//
// A notify with nobody waiting is not remembered: the waiter checks its
// condition before each wait, and since nothing runs between that check and the
// wait, no notify can be lost.
#pragma once

#include "core/runtime/completion.hpp"

namespace korvane::transport::http2 {

class LocalSignal {
 public:
  LocalSignal() = default;
  LocalSignal(const LocalSignal&) = delete;
  LocalSignal& operator=(const LocalSignal&) = delete;

  // Completes at the next notify, or when the waiting coroutine is cancelled.
  auto wait() {
    return runtime::detail::suspend<void(boost::system::error_code)>([this](auto handler) {
      waiter_ = runtime::detail::Waiter<>(std::move(handler));
      runtime::detail::on_cancellation(waiter_, [this] { notify(); });
    });
  }

  bool waiting() const noexcept { return static_cast<bool>(waiter_); }

  void notify() noexcept {
    if (!waiter_) return;
    runtime::detail::Waiter<> taken;
    taken = std::move(waiter_);
    std::move(taken).resume(boost::system::error_code{});
  }

 private:
  runtime::detail::Waiter<> waiter_;
};

}  // namespace korvane::transport::http2
