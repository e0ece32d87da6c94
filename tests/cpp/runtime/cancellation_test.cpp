/*
 * Checks how CancellationToken behaves. Copies of a token share one cancelled state. Tokens made
 * with child() follow their parent's cancellation, but a child's cancellation never reaches its
 * parent. A child's latch can live inside a block the caller owns, and it registers with the
 * parent until the block's last pointer goes. Subscribed callbacks run once, in the order they
 * were added. cancelled() completes across threads, executor contexts and races with other
 * awaitables.
 */
#include "core/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run;

TEST(CancellationToken, CopiesShareOneState) {
  CancellationToken token;
  auto copy = token;
  EXPECT_FALSE(token.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  // Cancelling again through the other copy changes nothing and must not fail.
  token.cancel();  // idempotent
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWayRound) {
  CancellationToken root;
  auto child = root.child();
  auto sibling = root.child();
  auto grandchild = child.child();

  sibling.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  // Born cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, AChildInACallersBlockFollowsItsParentAndLeavesItWithTheBlock) {
  struct Block {
    detail::ChildLatch token;
    int other = 0;
  };
  CancellationToken root;
  auto block = std::make_shared<Block>();
  // The aliasing shared_ptr points at the latch but owns the whole Block, so the child token alone
  // keeps the block alive.
  auto child = root.child(std::shared_ptr<detail::ChildLatch>(block, &block->token));
  const auto registration = block->token.registration;
  ASSERT_NE(registration, 0u);

  // The token alone keeps the block alive.
  std::weak_ptr<Block> watched = block;
  block.reset();
  EXPECT_FALSE(watched.expired());
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());

  // Once the last pointer into the block goes, its registration has left the parent.
  CancellationToken other_root;
  auto other_block = std::make_shared<Block>();
  auto other_child = other_root.child(std::shared_ptr<detail::ChildLatch>(other_block, &other_block->token));
  const auto other_registration = other_block->token.registration;
  other_block.reset();
  // Dropping the last token releases the block, and its latch must deregister from other_root as
  // it goes.
  other_child = CancellationToken();
  // Returning false proves the registration was already removed, so the later cancel cannot reach
  // freed memory.
  EXPECT_FALSE(other_root.unsubscribe(other_registration));
  other_root.cancel();
}

TEST(CancellationToken, CallbacksRunOnceInRegistrationOrderWhateverWasWithdrawn) {
  CancellationToken token;
  std::vector<int> ran;
  const auto add = [&](int n) { return token.subscribe([&ran, n] { ran.push_back(n); }); };
  const auto first = add(1);
  add(2);
  const auto third = add(3);
  // Withdrawing the first callback frees its place, yet callbacks 4 and 5 still run after 2.
  EXPECT_TRUE(token.unsubscribe(first));  // frees the first place
  EXPECT_FALSE(token.unsubscribe(first));
  add(4);
  add(5);
  EXPECT_TRUE(token.unsubscribe(third));
  // Zero is the id subscribe returns when the callback already ran, so it names no registration.
  EXPECT_FALSE(token.unsubscribe(0));
  EXPECT_FALSE(token.unsubscribe(999));
  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, (std::vector<int>{2, 4, 5}));
  // After the cancellation a callback runs at once.
  EXPECT_EQ(add(6), 0u);
  EXPECT_EQ(ran, (std::vector<int>{2, 4, 5, 6}));
}

TEST(CancellationToken, CancelledCompletesWhenAnotherThreadCancels) {
  CancellationToken token;
  // The lambda captures a copy that shares the token's state, so cancelling from the thread wakes
  // the waiter.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  run(token.cancelled());
  canceller.join();
  // At once when already cancelled.
  run(token.cancelled());
}

TEST(CancellationToken, CancelledCanLoseARaceWithoutHanging) {
  CancellationToken token;
  auto first = run([](CancellationToken token) -> Task<std::size_t> {
    // The awaitable || yields a variant whose index names the branch that finished first: 1 here,
    // because the sleep ends before anything cancels.
    auto r = co_await (token.cancelled() || sleep_for(10ms));
    co_return r.index();
  }(token));
  EXPECT_EQ(first, 1u);
  auto second = run([](CancellationToken token) -> Task<std::size_t> {
    token.cancel();
    // Already cancelled, cancelled() wins against a 10 s sleep, and the losing sleep is cancelled
    // rather than awaited.
    auto r = co_await (token.cancelled() || sleep_for(10s));
    co_return r.index();
  }(token));
  EXPECT_EQ(second, 0u);
}

TEST(CancellationToken, ManyWaitersOnManyContextsAllWake) {
  auto& rt = Runtime::get();
  CancellationToken root;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 64; ++i) {
    // Even waiters use root itself and odd ones use a child, so one cancel must reach both kinds.
    auto token = i % 2 == 0 ? root : root.child();
    auto wait = [](CancellationToken token, std::atomic<int>& woken) -> Task<void> {
      co_await token.cancelled();
      ++woken;
    };
    waiters.push_back(spawn(rt.executor(static_cast<std::size_t>(i)), wait(token, woken)));
  }
  root.cancel();
  // join_for bounds each wait, so a waiter that never wakes fails the test instead of hanging it.
  for (auto& w : waiters) ASSERT_TRUE(run(w.join_for(10s)));
  EXPECT_EQ(woken.load(), 64);
}

}  // namespace
}  // namespace korvane::runtime
