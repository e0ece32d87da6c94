#include "core/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(CancellationToken, CancelledCompletesWhenAnotherThreadCancels) {
  CancellationToken token;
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
    auto r = co_await (token.cancelled() || sleep_for(10ms));
    co_return r.index();
  }(token));
  EXPECT_EQ(first, 1u);
  auto second = run([](CancellationToken token) -> Task<std::size_t> {
    token.cancel();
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
    auto token = i % 2 == 0 ? root : root.child();
    auto wait = [](CancellationToken token, std::atomic<int>& woken) -> Task<void> {
      co_await token.cancelled();
      ++woken;
    };
    waiters.push_back(spawn(rt.executor(static_cast<std::size_t>(i)), wait(token, woken)));
  }
  root.cancel();
  for (auto& w : waiters) ASSERT_TRUE(run(w.join_for(10s)));
  EXPECT_EQ(woken.load(), 64);
}

}  // namespace
}  // namespace korvane::runtime
