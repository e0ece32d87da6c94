/*
 * Tests the single-use channel, where a sender hands at most one value to a receiver that awaits
 * `recv`. The cases cover a value sent before or during the wait, a sender destroyed unsent, a
 * send after the receiver is gone, a receive abandoned by a race and then retried, and a stress
 * run across runtime contexts. Work runs on runtime executors, and `test::run` waits for it from
 * the plain test thread.
 */
#include "core/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::run;

TEST(Oneshot, DeliversTheValueSentBeforeOrWhileTheReceiverWaits) {
  auto [tx, rx] = oneshot<int>();
  // The receiver still exists, so the send is accepted and reports true.
  EXPECT_TRUE(std::move(tx).send(4));
  EXPECT_EQ(run(rx.recv()), 4);
  // Taken once: afterwards there is nothing.
  EXPECT_EQ(run(rx.recv()), std::nullopt);

  auto [tx2, rx2] = oneshot<int>();
  // The 10 ms sleep on context 1 lets the receiver start waiting first, so delivery wakes a
  // suspended `recv`.
  auto sender = spawn(Runtime::get().executor(1), [](OneshotSender<int> tx) -> Task<void> {
    co_await sleep_for(10ms);
    EXPECT_TRUE(std::move(tx).send(5));
  }(std::move(tx2)));
  EXPECT_EQ(run(rx2.recv()), 5);
}

TEST(Oneshot, SenderDroppedWithoutAValueWakesTheReceiverWithNothing) {
  auto [tx, rx] = oneshot<int>();
  spawn(Runtime::get().executor(1), [](OneshotSender<int> tx) -> Task<void> {
    co_await sleep_for(10ms);
    // tx goes here unsent
  }(std::move(tx)));
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST(Oneshot, SendAfterTheReceiverIsGoneIsDroppedWithoutWaiting) {
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  { auto gone = std::move(rx); }
  // The send reports false, and the moved-in value is destroyed with it: `value` was moved, so the
  // channel held the only other owner.
  EXPECT_FALSE(std::move(tx).send(std::move(value)));
  EXPECT_TRUE(watch.expired());

  // A value sent but never read goes with the receiver.
  auto [tx2, rx2] = oneshot<std::shared_ptr<int>>();
  auto kept = std::make_shared<int>(2);
  std::weak_ptr<int> watch2 = kept;
  EXPECT_TRUE(std::move(tx2).send(std::move(kept)));
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(watch2.expired());
}

TEST(Oneshot, AnAbandonedReceiveCanBeRetried) {
  auto [tx, rx] = oneshot<int>();
  auto lost = run([](OneshotReceiver<int>& rx) -> Task<std::size_t> {
    // The 10 ms sleep finishes first, so the `||` operator cancels the pending recv, and index 1
    // names the sleep.
    auto r = co_await (rx.recv() || sleep_for(10ms));
    co_return r.index();
  }(rx));
  EXPECT_EQ(lost, 1u);
  EXPECT_TRUE(std::move(tx).send(3));
  // The cancelled recv took nothing, so the value sent afterwards is still delivered.
  EXPECT_EQ(run(rx.recv()), 3);
}

// Receivers waiting on one context, their senders sending or dropping on the
// next, in batches: every receiver wakes with what its sender did. At least
// kMinPairs pairs whatever the load; batches beyond that, up to kMaxPairs,
// only while the time given lasts.
TEST(Oneshot, CrossThreadSendsAndDropsAlwaysWakeTheReceiver) {
  constexpr int kBatch = 100;
  constexpr int kMinPairs = 300;
  constexpr int kMaxPairs = 2000;
  auto& rt = Runtime::get();
  // Shared with the tasks, which a failed wait would leave running.
  struct Counts {
    std::atomic<int> values{0};
    std::atomic<int> dropped{0};
  };
  auto counts = std::make_shared<Counts>();
  const auto until = std::chrono::steady_clock::now() + 2s;
  int pairs = 0;
  // Each batch adds kBatch pairs, so a run has between 3 batches (300 pairs) and 20 batches (2000
  // pairs).
  while (pairs < kMinPairs || (pairs < kMaxPairs && std::chrono::steady_clock::now() < until)) {
    std::vector<TaskHandle> receivers;
    for (int k = 0; k < kBatch; ++k, ++pairs) {
      const int i = pairs;
      auto [tx, rx] = oneshot<int>();
      // Receiver i is spawned on executor index i and its sender on index i + 1.
      receivers.push_back(spawn(rt.executor(static_cast<std::size_t>(i)),
                                [](OneshotReceiver<int> rx, int i, std::shared_ptr<Counts> counts) -> Task<void> {
                                  auto v = co_await rx.recv();
                                  // Every pair whose index is a multiple of 3 has its sender
                                  // destroyed unsent.
                                  if (i % 3 == 0) {
                                    EXPECT_FALSE(v.has_value());
                                    ++counts->dropped;
                                  } else {
                                    EXPECT_EQ(v, i);
                                    ++counts->values;
                                  }
                                }(std::move(rx), i, counts)));
      spawn(rt.executor(static_cast<std::size_t>(i) + 1), [](OneshotSender<int> tx, int i) -> Task<void> {
        if (i % 3 != 0) std::move(tx).send(i);
        co_return;
      }(std::move(tx), i));
    }
    // The batch as a whole gets 60 s inside the task, and `run` aborts after 90 s. The message
    // names how many pairs were spawned.
    ASSERT_TRUE(run(test::join_all(std::move(receivers), 60s), 90s)) << "a receiver of the batch before " << pairs;
  }
  EXPECT_EQ(counts->values.load() + counts->dropped.load(), pairs);
  // The multiples of 3 in [0, pairs) number ceil(pairs / 3). For 300 pairs that is (302) / 3 =
  // 100, namely 0, 3, …, 297.
  EXPECT_EQ(counts->dropped.load(), (pairs + 2) / 3);
  RecordProperty("pairs", pairs);
}

}  // namespace
}  // namespace korvane::runtime
