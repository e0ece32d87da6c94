/*
 * Suspends a periodic loop until its next due time, racing the timer against cancellation, then
 * moves that due time one period past its old value rather than past now.
 */
#include "core/cluster/periodic.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::cluster {

runtime::Task<bool> Ticker::tick(const runtime::CancellationToken& token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return false;
  // A due time already past skips the wait, so each missed tick returns true at once.
  if (next_ > Clock::now()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next_);
    auto first = co_await (token.cancelled() || timer.async_wait(boost::asio::use_awaitable));
    // The awaitable operator yields a variant whose index 0 means the cancellation finished first;
    // the timer's wait is then abandoned.
    if (first.index() == 0) co_return false;
  }
  next_ += period_;
  co_return true;
}

}  // namespace korvane::cluster
