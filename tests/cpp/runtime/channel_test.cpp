#include "core/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::eventually;
using test::run;
using test::run_on;

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
  return std::move(channel<T>(capacity).value());
}

// Items whose destruction the test can observe.
using Item = std::shared_ptr<int>;

// Every item, once every sender has gone.
Task<std::vector<int>> read_to_end(Receiver<int> rx) {
  std::vector<int> seen;
  while (auto v = co_await rx.recv()) seen.push_back(*v);
  co_return seen;
}

TEST(Channel, CapacityZeroIsRefused) {
  auto made = channel<int>(0);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().is(RuntimeErrorKind::InvalidConfig));
  EXPECT_EQ(made.error().display(), "Runtime error: Invalid configuration: capacity = 0 (must be at least 1)");
}

TEST(Channel, ReceiverDrainsInOrderThenSeesTheEndOnceEverySenderIsGone) {
  auto [tx, rx] = make<int>(4);
  auto copy = tx;
  ASSERT_FALSE(tx.try_send(1));
  ASSERT_FALSE(copy.try_send(2));
  ASSERT_FALSE(tx.try_send(3));
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  auto got = run([](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (auto v = co_await rx.recv()) seen.push_back(*v);
    // The end is sticky.
    if (co_await rx.recv()) seen.push_back(-1);
    co_return seen;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheItem) {
  auto [tx, rx] = make<Item>(1);
  ASSERT_FALSE(tx.try_send(std::make_shared<int>(1)));
  auto item = std::make_shared<int>(2);
  EXPECT_EQ(tx.try_send(std::move(item)), TrySendError::Full);
  ASSERT_NE(item, nullptr);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(std::move(item)), TrySendError::Closed);
  ASSERT_NE(item, nullptr);
  EXPECT_FALSE(run(tx.send(std::make_shared<int>(3))));
}

// The last item of a stream (an error that ends it) never waits for a reader
// to make room: it goes past the capacity, after what is queued, and the end
// follows it.
TEST(Channel, SendLastQueuesPastAFullChannelAfterItsItems) {
  auto [tx, rx] = make<int>(2);
  ASSERT_FALSE(tx.try_send(1));
  ASSERT_FALSE(tx.try_send(2));
  ASSERT_TRUE(tx.send_last(3));
  EXPECT_EQ(tx.try_send(4), TrySendError::Full);
  { auto gone = std::move(tx); }
  auto got = run(read_to_end(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  // A receiver waiting on an empty channel is woken by it; a receiver gone
  // refuses it.
  auto [waited_tx, waited_rx] = make<int>(1);
  auto waiting = std::async(std::launch::async, [&] { return run_on(1, waited_rx.recv()); });
  ASSERT_TRUE(eventually([&] { return waited_rx.waiting(); }));
  ASSERT_TRUE(waited_tx.send_last(7));
  const bool woken = waiting.wait_for(5s) == std::future_status::ready;
  // The end would wake a receiver left waiting: the test fails, not hangs.
  { auto gone = std::move(waited_tx); }
  EXPECT_TRUE(woken);
  EXPECT_EQ(waiting.get(), std::optional<int>(7));
  auto [tx3, rx3] = make<int>(1);
  { auto gone = std::move(rx3); }
  EXPECT_FALSE(tx3.send_last(8));
}

TEST(Channel, WaitingSendersAreAdmittedInArrivalOrderAsRoomAppears) {
  auto [tx, rx] = make<int>(1);
  ASSERT_FALSE(tx.try_send(0));
  std::vector<TaskHandle> senders;
  auto& rt = Runtime::get();
  // Started one after another on one context, each reaches its wait before the
  // next one starts.
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(spawn(rt.executor(1), [](Sender<int> tx, int v) -> Task<void> {
      EXPECT_TRUE(co_await tx.send(v));
    }(tx, i)));
  }
  { auto gone = std::move(tx); }
  auto got = run(read_to_end(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  for (auto& s : senders) EXPECT_TRUE(run(s.join_for(5s)));
}

// A sender answering in the receiver's place takes what is queued and what
// the senders waiting for room send meanwhile; the receiver gets what comes
// after.
TEST(Channel, TakeQueuedTakesTheQueueAndTheWaitingSendersItems) {
  auto [tx, rx] = make<int>(2);
  ASSERT_FALSE(tx.try_send(1));
  ASSERT_FALSE(tx.try_send(2));
  auto waiting = spawn(Runtime::get().executor(1), [](Sender<int> tx) -> Task<void> {
    EXPECT_TRUE(co_await tx.send(3));
  }(tx));
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  EXPECT_EQ(tx.take_queued(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(run(waiting.join_for(5s)));
  EXPECT_TRUE(tx.take_queued().empty());
  ASSERT_FALSE(tx.try_send(4));
  { auto gone = std::move(tx); }
  EXPECT_EQ(run(rx.recv()), std::optional<int>(4));
}

TEST(Channel, WaitForRoomSendsNothingAndEndsWhenRoomAppearsOrTheReceiverGoes) {
  auto [tx, rx] = make<int>(1);
  EXPECT_TRUE(run(tx.wait_for_room()));
  ASSERT_FALSE(tx.try_send(1));
  auto& rt = Runtime::get();
  std::atomic<bool> roomy{false};
  auto waiting = spawn(rt.executor(1), [](Sender<int> tx, std::atomic<bool>& roomy) -> Task<void> {
    roomy = co_await tx.wait_for_room();
  }(tx, roomy));
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  // A wait abandoned through per-operation cancellation leaves nothing behind.
  auto lost = run([](Sender<int>& tx) -> Task<std::size_t> {
    auto r = co_await (tx.wait_for_room() || sleep_for(10ms));
    co_return r.index();
  }(tx));
  EXPECT_EQ(lost, 1u);
  EXPECT_EQ(tx.waiting(), 1u);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
  ASSERT_TRUE(run(waiting.join_for(5s)));
  EXPECT_TRUE(roomy.load());
  // The waits put nothing in the channel: the room is there for one item.
  ASSERT_FALSE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), TrySendError::Full);
  auto refused = spawn(rt.executor(1), [](Sender<int> tx, std::atomic<bool>& roomy) -> Task<void> {
    roomy = co_await tx.wait_for_room();
  }(tx, roomy));
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  { auto gone = std::move(rx); }
  ASSERT_TRUE(run(refused.join_for(5s)));
  EXPECT_FALSE(roomy.load());
  EXPECT_FALSE(run(tx.wait_for_room()));
}

TEST(Channel, BlockingWaitForRoomWakesOnlyOnceTheRoomAskedForIsThere) {
  auto [tx, rx] = make<int>(4);
  // Room for more than the capacity is an empty channel.
  EXPECT_TRUE(tx.blocking_wait_for_room(10));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(tx.try_send(int(i)));
  std::atomic<int> taken{0};
  auto waiting = std::async(std::launch::async, [&, tx = tx] {
    const bool open = tx.blocking_wait_for_room(3);
    return std::pair(open, taken.load());
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  for (int i = 0; i < 3; ++i) {
    taken = i + 1;
    EXPECT_EQ(run(rx.recv()), std::optional<int>(i));
    // A receive wakes the thread under the channel's lock, before it returns.
    EXPECT_EQ(tx.waiting(), i < 2 ? 1u : 0u) << "after " << i + 1 << " taken";
  }
  EXPECT_EQ(waiting.get(), std::pair(true, 3));
  // The wait sent nothing: the one item left is the only one queued.
  for (int i = 4; i < 7; ++i) ASSERT_FALSE(tx.try_send(int(i)));
  EXPECT_EQ(tx.try_send(7), TrySendError::Full);
  auto refused = std::async(std::launch::async, [tx = tx] { return tx.blocking_wait_for_room(1); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(refused.get());
  EXPECT_FALSE(tx.blocking_wait_for_room(1));
}

// Runs a blocking wait on a thread of its own that owns all it uses, so that a
// test can give up on a wait nothing will ever wake: the thread is left
// blocked, and the test fails instead of hanging on it.
template <class Wait>
std::future<bool> wait_on_a_thread(Wait wait) {
  std::promise<bool> result;
  auto outcome = result.get_future();
  std::thread([wait = std::move(wait), result = std::move(result)]() mutable { result.set_value(wait()); }).detach();
  return outcome;
}

TEST(Channel, BlockingWaitForRoomEndsWhenItsTokenIsCancelled) {
  auto [tx, rx] = make<int>(2);
  CancellationToken token;
  // Not cancelled, the token lets a wait with room return at once.
  EXPECT_TRUE(tx.blocking_wait_for_room(1, &token));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(tx.try_send(int(i)));
  // A wait that goes on fails the test rather than hang it: the receiver's
  // going ends every wait still on the list, and a wait that is not is left
  // to its thread.
  auto ended = [&](std::future<bool>& wait) {
    if (wait.wait_for(5s) == std::future_status::ready) return true;
    { auto gone = std::move(rx); }
    return false;
  };
  auto waiting = wait_on_a_thread([token, tx = tx] { return tx.blocking_wait_for_room(1, &token); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  // Another token's cancellation leaves the wait alone.
  CancellationToken other;
  auto unrelated = wait_on_a_thread([other, tx = tx] { return tx.blocking_wait_for_room(1, &other); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 2; }));
  other.cancel();
  ASSERT_TRUE(ended(unrelated));
  EXPECT_FALSE(unrelated.get());
  EXPECT_EQ(tx.waiting(), 1u);
  token.cancel();
  ASSERT_TRUE(ended(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(tx.waiting(), 0u);
  // The items queued stay for the receiver; a cancelled token refuses at once,
  // room or not.
  EXPECT_EQ(run(rx.recv()), std::optional<int>(0));
  EXPECT_FALSE(tx.blocking_wait_for_room(1, &token));
  EXPECT_EQ(run(rx.recv()), std::optional<int>(1));
}

TEST(Channel, ReceiverGoneDestroysQueuedItemsAndWakesEveryWaitingSender) {
  auto [tx, rx] = make<Item>(2);
  std::vector<std::weak_ptr<int>> items;
  auto track = [&](int v) {
    auto item = std::make_shared<int>(v);
    items.push_back(item);
    return item;
  };
  ASSERT_FALSE(tx.try_send(track(1)));
  ASSERT_FALSE(tx.try_send(track(2)));
  auto& rt = Runtime::get();
  std::atomic<int> refused{0};
  std::vector<TaskHandle> waiting;
  for (int i = 0; i < 3; ++i) {
    auto send = [](Sender<Item> tx, Item item, std::atomic<int>& refused) -> Task<void> {
      if (!co_await tx.send(std::move(item))) ++refused;
    };
    waiting.push_back(spawn(rt.executor(i + 1), send(tx, track(10 + i), refused)));
  }
  std::thread blocked([&, item = track(20)]() mutable {
    if (!tx.blocking_send(std::move(item))) ++refused;
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 4; }));
  { auto gone = std::move(rx); }
  blocked.join();
  for (auto& w : waiting) EXPECT_TRUE(run(w.join_for(5s)));
  EXPECT_EQ(refused.load(), 4);
  for (auto& w : items) EXPECT_TRUE(w.expired());
}

TEST(Channel, RecvWithTokenReturnsAQueuedItemEvenWhenCancelled) {
  auto [tx, rx] = make<int>(2);
  CancellationToken token;
  token.cancel();
  ASSERT_FALSE(tx.try_send(7));
  auto first = run(rx.recv(token));
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 7);
  EXPECT_EQ(run(rx.recv(token)).index(), 2u);
}

TEST(Channel, CancellationWakesAWaitingReceiverWithoutTakingTheNextItem) {
  auto [tx, rx] = make<int>(2);
  CancellationToken token;
  auto waiting = std::async(std::launch::async, [&] { return run_on(1, rx.recv(token)); });
  ASSERT_TRUE(eventually([&] { return rx.waiting(); }));
  token.cancel();
  EXPECT_EQ(waiting.get().index(), 2u);
  ASSERT_FALSE(tx.try_send(5));
  auto next = run(rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 5);
}

TEST(Channel, OnlyTheTokenAWaitRacesCanEndIt) {
  auto [tx, rx] = make<int>(2);
  CancellationToken first;
  CancellationToken second;
  auto outcomes = std::async(std::launch::async, [&] {
    auto receive = [](Receiver<int>& rx, CancellationToken first,
                      CancellationToken second) -> Task<std::vector<std::size_t>> {
      std::vector<std::size_t> seen;
      seen.push_back((co_await rx.recv(first)).index());   // an item
      seen.push_back((co_await rx.recv(second)).index());  // an item, though `first` was cancelled meanwhile
      seen.push_back((co_await rx.recv(second)).index());  // cancelled
      co_return seen;
    };
    return run_on(1, receive(rx, first, second));
  });
  // Each step is taken while the receive it is meant for waits.
  ASSERT_TRUE(eventually([&] { return rx.waiting(); }));
  ASSERT_FALSE(tx.try_send(1));
  ASSERT_TRUE(eventually([&] { return rx.waiting(); }));
  first.cancel();
  EXPECT_TRUE(rx.waiting());
  ASSERT_FALSE(tx.try_send(2));
  ASSERT_TRUE(eventually([&] { return rx.waiting(); }));
  second.cancel();
  EXPECT_EQ(outcomes.get(), (std::vector<std::size_t>{0, 0, 2}));
}

TEST(Channel, WaitsAbandonedThroughPerOperationCancellationTakeAndLeaveNothing) {
  auto [tx, rx] = make<int>(1);
  // A receive that loses a race takes nothing.
  auto lost_recv = run([](Receiver<int>& rx) -> Task<std::size_t> {
    auto r = co_await (rx.recv() || sleep_for(10ms));
    co_return r.index();
  }(rx));
  EXPECT_EQ(lost_recv, 1u);
  ASSERT_FALSE(tx.try_send(1));
  // A send that loses a race withdraws its item.
  auto lost_send = run([](Sender<int>& tx) -> Task<std::size_t> {
    auto r = co_await (tx.send(2) || sleep_for(10ms));
    co_return r.index();
  }(tx));
  EXPECT_EQ(lost_send, 1u);
  { auto gone = std::move(tx); }
  auto got = run([](Receiver<int>& rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while (auto v = co_await rx.recv()) seen.push_back(*v);
    co_return seen;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1}));
}

// Sixty-six senders, tasks and plain threads, on a channel of eight whose
// receiver yields after each item: the senders keep the channel full, and
// most of their sends wait for room. Each sender sends at least kMinItems
// whatever the load; beyond that up to kItems while the first second lasts.
// The receiver must see every item each sender sent, once, in its order.
//
// On a starved machine every wake-up of another thread waits for a turn of
// the core, and each sender moves on by about one item per round of turns:
// the minimum's cost is its count per sender, in rounds. Many senders make
// each round carry many waits for room: some four thousand in the minimum,
// enough to catch an item lost once in a few hundred waits, in some eighty
// rounds. Every hand-off is a wake-up, never a poll: a task whose try_send
// finds the channel full sends with a wait instead. The limit follows
// progress: the test fails when no item has come for kStall.
TEST(Channel, ManySendersManyItemsNothingLostNothingDuplicatedOrderKeptPerSender) {
  constexpr int kTasks = 64;
  constexpr int kThreads = 2;
  constexpr int kMinItems = 80;
  constexpr int kItems = 3000;
  constexpr int kSenders = kTasks + kThreads;
  static constexpr auto kStall = 30s;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + 1s;
  auto [tx, rx] = make<std::pair<int, int>>(8);
  auto& rt = Runtime::get();
  // Shared with the tasks, which a failed wait would leave running.
  struct Tally {
    std::vector<std::atomic<int>> sent = std::vector<std::atomic<int>>(kSenders);
    // Non-waiting sends refused for a full channel.
    std::atomic<int> found_full{0};
    std::atomic<int> received{0};
  };
  auto tally = std::make_shared<Tally>();
  auto more = [until](int i) { return i < kItems && (i < kMinItems || Clock::now() < until); };
  std::vector<TaskHandle> tasks;
  for (int s = 0; s < kTasks; ++s) {
    tasks.push_back(spawn(rt.executor(static_cast<std::size_t>(s) + 1),
                          [](Sender<std::pair<int, int>> tx, int s, decltype(more) more,
                             std::shared_ptr<Tally> tally) -> Task<void> {
                            int i = 0;
                            for (; more(i); ++i) {
                              std::pair<int, int> item{s, i};
                              if (i % 2 == 0) {
                                EXPECT_TRUE(co_await tx.send(std::move(item)));
                                continue;
                              }
                              // Mix in non-waiting sends; one that finds the channel
                              // full (its item kept) becomes a waiting send.
                              if (tx.try_send(std::move(item)) == TrySendError::Full) {
                                ++tally->found_full;
                                EXPECT_TRUE(co_await tx.send(std::move(item)));
                              }
                            }
                            tally->sent[s] = i;
                          }(tx, s, more, tally)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = tx, s = kTasks + t, more, tally] {
      int i = 0;
      for (; more(i); ++i) EXPECT_TRUE(tx.blocking_send({s, i}));
      tally->sent[s] = i;
    });
  }
  { auto gone = std::move(tx); }
  // Cancels `stalled` once no item has come for kStall.
  CancellationToken stalled;
  CancellationToken done;
  auto watchdog = spawn(rt.executor(0), [](std::shared_ptr<Tally> tally, CancellationToken stalled,
                                           CancellationToken done) -> Task<void> {
    int seen = -1;
    auto last_progress = Clock::now();
    while (!done.is_cancelled()) {
      co_await (sleep_for(100ms) || done.cancelled());
      if (const int now = tally->received.load(); now != seen) {
        seen = now;
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > kStall) {
        stalled.cancel();
        co_return;
      }
    }
  }(tally, stalled, done));
  auto next = run([](Receiver<std::pair<int, int>> rx, std::shared_ptr<Tally> tally,
                     CancellationToken stalled) -> Task<std::vector<int>> {
    std::vector<int> next(kSenders, 0);
    for (;;) {
      auto got = co_await rx.recv(stalled);
      if (std::holds_alternative<Closed>(got)) break;
      if (std::holds_alternative<Cancelled>(got)) {
        ADD_FAILURE() << "no item for " << kStall.count() << " s after " << tally->received.load();
        break;  // the receiver goes: every sender still waiting is woken with a failure
      }
      auto [s, i] = std::get<0>(got);
      // Each sender's items arrive once each, in its own order.
      EXPECT_EQ(i, next[s]) << "sender " << s;
      next[s] = i + 1;
      ++tally->received;
      co_await sleep_for(0ms);  // lets the senders fill the channel
    }
    co_return next;
  }(std::move(rx), tally, stalled), 3600s);
  done.cancel();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(run(test::join_all(std::move(tasks), 20s)));
  EXPECT_TRUE(run(watchdog.join_for(20s)));
  int total = 0;
  for (int s = 0; s < kSenders; ++s) {
    EXPECT_GE(tally->sent[s].load(), kMinItems) << "sender " << s;
    EXPECT_EQ(next[s], tally->sent[s].load()) << "sender " << s;
    total += tally->sent[s].load();
  }
  // The channel was full for most of the senders' tries.
  EXPECT_GE(tally->found_full.load(), kTasks * kMinItems / 4);
  RecordProperty("items", total);
  RecordProperty("found_full", tally->found_full.load());
}

TEST(Channel, ReceiverDestroyedWhileSendersWaitEndsEverySenderAndFreesEveryItem) {
  auto& rt = Runtime::get();
  auto live = std::make_shared<std::atomic<int>>(0);
  struct Counted {
    std::shared_ptr<std::atomic<int>> live;
    explicit Counted(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    Counted(Counted&& o) noexcept : live(std::move(o.live)) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (live) --*live;
    }
  };
  // At least a round for each number of items taken (0 to 6) whatever the
  // load; up to 100 rounds while the time given lasts.
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int round = 0; round < 100 && (round < 7 || std::chrono::steady_clock::now() < until); ++round) {
    auto [tx, rx] = make<Counted>(1);
    std::vector<TaskHandle> senders;
    for (int s = 0; s < 6; ++s) {
      senders.push_back(spawn(rt.executor(static_cast<std::size_t>(s + round)),
                              [](Sender<Counted> tx, std::shared_ptr<std::atomic<int>> live) -> Task<void> {
                                for (;;) {
                                  Counted item(live);
                                  if (!co_await tx.send(std::move(item))) break;
                                }
                              }(tx, live)));
    }
    { auto gone = std::move(tx); }
    const int take = round % 7;
    auto receiver = spawn(rt.executor(static_cast<std::size_t>(round) + 3),
                          [](Receiver<Counted> rx, int take) -> Task<void> {
                            for (int i = 0; i < take; ++i) EXPECT_TRUE(co_await rx.recv());
                            // rx goes here, with senders waiting on the full channel
                          }(std::move(rx), take));
    EXPECT_TRUE(run(receiver.join_for(10s)));
    for (auto& s : senders) EXPECT_TRUE(run(s.join_for(10s))) << "round " << round;
  }
  EXPECT_EQ(live->load(), 0);
}

// A cancellation races an item sent from another context, on many channels
// at once. A round meets the race when its receive finds the item ready and
// its token already set: the receive must return the item. Where the token is
// cancelled on the receiver's own context, what the receiver reads of it right
// after the receive is what the receive saw, so those rounds are counted
// exactly; rounds cancelled from another context add the cross-thread wake-up
// but are not counted. Batches run until kMinMet rounds met the race and
// kMinMet saw the cancellation first (failing if that takes a minute), then
// further ones only while the time given lasts; no round may lose its item,
// and the first loss ends the test.
TEST(Channel, CancellationRacingAReadyItemNeverLosesIt) {
  auto& rt = Runtime::get();
  constexpr int kBatch = 24;
  constexpr int kMinMet = 20;
  constexpr int kRounds = 2000;  // beyond the minimum, while time lasts
  // Shared with the tasks, which a failed wait would leave running.
  struct Tally {
    std::atomic<int> taken{0};
    std::atomic<int> met{0};
    std::atomic<int> cancelled_first{0};
    std::atomic<int> lost{0};
  };
  auto tally = std::make_shared<Tally>();
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + 1s;
  const auto given_up = start + 60s;  // a race never met fails rather than loop
  int rounds = 0;
  auto needed = [&] { return tally->met.load() < kMinMet || tally->cancelled_first.load() < kMinMet; };
  auto more = [&] {
    if (tally->lost.load() != 0) return false;
    const auto now = std::chrono::steady_clock::now();
    return (needed() && now < given_up) || (rounds < kRounds && now < until);
  };
  while (more()) {
    std::vector<TaskHandle> tasks;
    for (int k = 0; k < kBatch; ++k, ++rounds) {
      const auto here = static_cast<std::size_t>(rounds);
      auto [tx, rx] = make<int>(1);
      CancellationToken token;
      tasks.push_back(spawn(rt.executor(here + 1), [](Sender<int> tx) -> Task<void> {
        EXPECT_TRUE(co_await tx.send(1));
      }(std::move(tx))));
      auto cancel = [](CancellationToken token) -> Task<void> {
        token.cancel();
        co_return;
      };
      // 0: cancelled on the receiver's context before its receive starts;
      // 1: on that context after it; 2: from another context.
      const int how = rounds % 3;
      if (how == 0) tasks.push_back(spawn(rt.executor(here), cancel(token)));
      tasks.push_back(spawn(rt.executor(here),
                            [](Receiver<int> rx, CancellationToken token, bool exact,
                               std::shared_ptr<Tally> tally) -> Task<void> {
                              auto r = co_await rx.recv(token);
                              if (r.index() == 0) {
                                ++tally->taken;
                                if (exact && token.is_cancelled()) ++tally->met;
                                co_return;
                              }
                              EXPECT_EQ(r.index(), 2u);
                              ++tally->cancelled_first;
                              // Cancelled first: the item must still be there.
                              auto item = co_await rx.recv();
                              EXPECT_TRUE(item.has_value());
                              if (item) {
                                ++tally->taken;
                              } else {
                                ++tally->lost;
                              }
                            }(std::move(rx), token, how != 2, tally)));
      if (how == 1) tasks.push_back(spawn(rt.executor(here), cancel(token)));
      if (how == 2) tasks.push_back(spawn(rt.executor(here + 2), cancel(token)));
    }
    ASSERT_TRUE(run(test::join_all(std::move(tasks), 60s), 90s)) << "a task of the batch before " << rounds;
  }
  EXPECT_EQ(tally->taken.load(), rounds);
  EXPECT_GE(tally->met.load(), kMinMet) << "rounds: " << rounds;
  EXPECT_GE(tally->cancelled_first.load(), kMinMet) << "rounds: " << rounds;
  RecordProperty("rounds", rounds);
  RecordProperty("met", tally->met.load());
  RecordProperty("cancelled_first", tally->cancelled_first.load());
}

}  // namespace
}  // namespace korvane::runtime
