/*
 * Implements the latch. set() flips the flag and takes every registration out under the lock, then
 * runs them outside it. subscribe() and unsubscribe() add and withdraw registrations keyed by
 * rising ids. wait() turns one registration into a coroutine suspension that is completed either
 * by the latch or by cancellation, and a shared done flag decides which of the two wins.
 * wait_for() races that wait against a timer.
 */
#include "core/runtime/latch.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/completion.hpp"

namespace korvane::runtime::detail {

bool Latch::set() {
  std::uint64_t first_id = 0;
  Callback first;
  std::unique_ptr<Callbacks> more;
  {
    std::lock_guard lock(mu_);
    // Checked and stored under mu_, so exactly one caller gets past here; the release store pairs
    // with is_set's acquire load.
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    first_id = std::exchange(first_id_, 0);
    first.swap(first_);
    more.swap(more_);
  }
  // In registration order: the inline one among the others by its id.
  if (more) {
    for (auto& [id, callback] : *more) {
      // Example: inline id 2, table ids 1 and 3. Callback 1 runs, then 2 < 3 runs the inline one
      // before 3. Clearing first_id marks it as run, so the check after the loop skips it.
      if (first_id != 0 && first_id < id) {
        first_id = 0;
        first();
      }
      callback();
    }
  }
  // The inline registration had the highest id, or there was no table at all.
  if (first_id != 0) first();
  return true;
}

std::uint64_t Latch::subscribe(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_relaxed)) {
      // Ids start at 1, so 0 can mean "no registration" both in first_id_ and in the returned id.
      const auto id = next_id_++;
      if (first_id_ == 0) {
        first_id_ = id;
        first_ = std::move(callback);
      } else {
        if (!more_) more_ = std::make_unique<Callbacks>();
        more_->emplace(id, std::move(callback));
      }
      return id;
    }
  }
  callback();
  return 0;
}

bool Latch::unsubscribe(std::uint64_t id) {
  if (id == 0) return false;
  // Declared before the guard, so it is destroyed after the guard unlocks.
  Callback removed;  // released outside the lock
  std::lock_guard lock(mu_);
  if (id == first_id_) {
    first_id_ = 0;
    removed.swap(first_);
    return true;
  }
  if (!more_) return false;
  auto it = more_->find(id);
  if (it == more_->end()) return false;
  removed = std::move(it->second);
  more_->erase(it);
  return true;
}

namespace {

// One suspended wait: completed exactly once, by the latch or by cancellation.
struct PendingWait {
  Waiter<> waiter;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> id{0};
};

}  // namespace

Task<void> Latch::wait(std::shared_ptr<Latch> latch) {
  if (latch->is_set()) co_return;
  co_await suspend<void(error_code)>(
      [&latch_in_frame = latch](auto handler) {
        // The frame may be gone once the wait is published: work on copies.
        auto latch = latch_in_frame;
        auto pending = std::make_shared<PendingWait>();
        pending->waiter = Waiter<>(std::move(handler));
        on_cancellation(pending->waiter, [latch, pending] {
          // Only the first of cancellation and the latch callback gets false here, so the waiter
          // is resumed once.
          if (pending->done.exchange(true)) return;
          // The id may still be 0 if cancellation runs before subscribe returns; unsubscribe
          // ignores 0, and the check after storing the id withdraws the registration instead.
          latch->unsubscribe(pending->id.load());
          std::move(pending->waiter).resume(aborted());
        });
        const auto id = latch->subscribe([pending] {
          if (!pending->done.exchange(true)) std::move(pending->waiter).resume(error_code{});
        });
        pending->id.store(id);
        // Cancelled before the id was known: withdraw the registration here.
        if (pending->done.load()) latch->unsubscribe(id);
      });
}

Task<bool> Latch::wait_for(std::shared_ptr<Latch> latch, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (latch->is_set()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Index 0 means the latch wait finished first; the losing operation is cancelled by the
  // operator.
  const auto first = co_await (wait(latch) || timer.async_wait(boost::asio::use_awaitable));
  // Also true when the timer won but the flag was set in the meantime.
  co_return first.index() == 0 || latch->is_set();
}

}  // namespace korvane::runtime::detail
