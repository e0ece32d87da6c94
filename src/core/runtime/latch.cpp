#include "core/runtime/latch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/completion.hpp"

namespace korvane::runtime::detail {

bool Latch::set() {
  std::map<std::uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    set_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  for (auto& [id, callback] : callbacks) callback();
  return true;
}

std::uint64_t Latch::subscribe(Callback callback) {
  {
    std::lock_guard lock(mu_);
    if (!set_.load(std::memory_order_relaxed)) {
      const auto id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

bool Latch::unsubscribe(std::uint64_t id) {
  if (id == 0) return false;
  Callback removed;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return false;
  removed = std::move(it->second);
  callbacks_.erase(it);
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
          if (pending->done.exchange(true)) return;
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
  const auto first = co_await (wait(latch) || timer.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 0 || latch->is_set();
}

}  // namespace korvane::runtime::detail
