#include "core/runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "support/async.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::eventually;
using test::run;
using Lock = RwLock<std::vector<std::string>>;

// Takes the lock in the given mode, notes its turn, and holds the lock until
// `release` is cancelled.
Task<void> holder(Lock& lock, bool exclusive, std::string name, std::vector<std::string>& order,
                  std::mutex& order_mu, CancellationToken release) {
  if (exclusive) {
    auto guard = co_await lock.write();
    guard->push_back(name);
    {
      std::lock_guard l(order_mu);
      order.push_back(name);
    }
    co_await release.cancelled();
  } else {
    auto guard = co_await lock.read();
    {
      std::lock_guard l(order_mu);
      order.push_back(name);
    }
    co_await release.cancelled();
  }
}

struct Scenario {
  Lock lock;
  std::vector<std::string> order;
  std::mutex mu;
  std::vector<TaskHandle> tasks;

  // Starts a holder and waits until it has taken the lock or queued up.
  CancellationToken start(bool exclusive, std::string name) {
    const std::size_t queued = lock.waiting();
    const std::size_t in = seen().size();
    CancellationToken release;
    tasks.push_back(spawn(Runtime::get().executor(1), holder(lock, exclusive, std::move(name), order, mu, release)));
    EXPECT_TRUE(eventually([&] { return seen().size() > in || lock.waiting() > queued; }));
    return release;
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return order;
  }
  // What has taken the lock once n holders have (or the time is up).
  std::vector<std::string> seen(std::size_t n) {
    eventually([&] { return seen().size() >= n; });
    return seen();
  }
  // Waits for the end of the i-th holder, which then holds nothing.
  void join(std::size_t i) { EXPECT_TRUE(run(tasks[i].join_for(10s))); }
  void finish() {
    for (auto& t : tasks) EXPECT_TRUE(run(t.join_for(10s)));
  }
};

TEST(RwLock, ReadersShareAWriterWaitsForThemAndLaterReadersWaitBehindIt) {
  Scenario s;
  auto r1 = s.start(false, "r1");
  auto r2 = s.start(false, "r2");
  auto w = s.start(true, "w");
  auto r3 = s.start(false, "r3");
  EXPECT_EQ(s.seen(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(s.lock.waiting(), 2u);
  r1.cancel();
  s.join(0);
  // The writer still waits for r2; r3 behind it.
  EXPECT_EQ(s.seen().size(), 2u);
  EXPECT_EQ(s.lock.waiting(), 2u);
  r2.cancel();
  EXPECT_EQ(s.seen(3), (std::vector<std::string>{"r1", "r2", "w"}));
  EXPECT_EQ(s.lock.waiting(), 1u);  // r3 waits for the writer
  w.cancel();
  EXPECT_EQ(s.seen(4), (std::vector<std::string>{"r1", "r2", "w", "r3"}));
  r3.cancel();
  s.finish();
  auto value = run(s.lock.read());
  EXPECT_EQ(*value, std::vector<std::string>{"w"});
}

// True when the write lock came within the limit (and is released at once).
Task<bool> try_write_for(Lock& lock, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (lock.write() || timer.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 0;
}

TEST(RwLock, AnAbandonedWaitTakesNothingAndLetsTheQueueBehindItIn) {
  Scenario s;
  auto r1 = s.start(false, "r1");
  // A writer that gives up after 10 ms while r1 reads.
  EXPECT_FALSE(run(try_write_for(s.lock, 10ms)));
  EXPECT_EQ(s.lock.waiting(), 0u);

  // A writer queued behind r1 and a reader queued behind the writer; the
  // writer gives up and the reader gets in beside r1.
  CancellationToken give_up;
  std::atomic<bool> writer_in{false};
  auto writer = spawn(Runtime::get().executor(2),
                      [](Lock& lock, CancellationToken give_up, std::atomic<bool>& in) -> Task<void> {
                        auto first = co_await (lock.write() || give_up.cancelled());
                        in = first.index() == 0;
                      }(s.lock, give_up, writer_in));
  ASSERT_TRUE(eventually([&] { return s.lock.waiting() == 1; }));
  std::atomic<bool> reader_in{false};
  auto reader = spawn(Runtime::get().executor(3), [](Lock& lock, std::atomic<bool>& in) -> Task<void> {
    auto guard = co_await lock.read();
    in = true;
  }(s.lock, reader_in));
  ASSERT_TRUE(eventually([&] { return s.lock.waiting() == 2; }));
  EXPECT_FALSE(reader_in.load());

  give_up.cancel();
  EXPECT_TRUE(run(writer.join_for(10s)));
  EXPECT_FALSE(writer_in.load());
  EXPECT_TRUE(run(reader.join_for(10s)));
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(s.lock.waiting(), 0u);
  r1.cancel();
  s.finish();
  // The lock is free again.
  auto guard = run(s.lock.write());
  EXPECT_TRUE(guard->empty());
}

// Tasks on every context read and write, each writer holding the lock across
// a suspension: no reader sees a half-done write and no write is lost. Each
// task takes at least kMinTurns turns whatever the load, and up to kTurns
// while the time given lasts.
TEST(RwLock, WritersFromManyThreadsExcludeEachOtherAndReaders) {
  constexpr int kMinTurns = 100;
  constexpr int kTurns = 500;
  // Shared with the tasks, which a failed wait would leave running.
  struct Shared {
    RwLock<std::pair<long, long>> lock;  // both halves always equal when unlocked
    std::atomic<int> torn{0};
    std::atomic<long> writes{0};
  };
  auto shared = std::make_shared<Shared>();
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<TaskHandle> tasks;
  for (std::size_t i = 0; i < 8; ++i) {
    tasks.push_back(spawn(Runtime::get().executor(i), [](std::shared_ptr<Shared> shared, std::size_t i,
                                                         std::chrono::steady_clock::time_point until) -> Task<void> {
      for (int n = 0; n < kTurns && (n < kMinTurns || std::chrono::steady_clock::now() < until); ++n) {
        if ((n + i) % 3 == 0) {
          auto g = co_await shared->lock.read();
          if (g->first != g->second) ++shared->torn;
        } else {
          auto g = co_await shared->lock.write();
          ++g->first;
          co_await sleep_for(0ms);  // holds the lock across a suspension
          ++g->second;
          ++shared->writes;
        }
      }
    }(shared, i, until)));
  }
  ASSERT_TRUE(run(test::join_all(std::move(tasks), 90s), 100s));
  EXPECT_EQ(shared->torn.load(), 0);
  auto g = run(shared->lock.read());
  EXPECT_EQ(g->first, g->second);
  EXPECT_EQ(g->first, shared->writes.load());
  EXPECT_GE(g->first, 8 * kMinTurns / 2);
}

}  // namespace
}  // namespace korvane::runtime
