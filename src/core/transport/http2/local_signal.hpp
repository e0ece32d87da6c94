// A wake-up for one waiting coroutine, where waiter and notifier run on the same
// executor (one connection's context): no lock, no allocation per wait.
//
// A notify with nobody waiting is not remembered: the waiter checks its
// condition before each wait, and since nothing runs between that check and the
// wait, no notify can be lost.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::transport::http2 {

class LocalSignal {
 public:
  explicit LocalSignal(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  // Completes at the next notify (or when the waiting coroutine is cancelled).
  auto wait() {
    waiting_ = true;
    return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  void notify() noexcept {
    if (!waiting_) return;
    waiting_ = false;
    timer_.cancel();
  }

 private:
  boost::asio::steady_timer timer_;
  bool waiting_ = false;
};

}  // namespace korvane::transport::http2
