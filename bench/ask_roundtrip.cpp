// Asks per second through a mailbox on the runtime: asker coroutine -> mailbox
// -> actor coroutine -> one-shot reply, with the actor and its askers placed
// three ways. Beside each figure: the same round trip over plain Asio
// primitives (experimental concurrent channels) the usual way, on one
// io_context run by one thread (same-thread case) or by one thread per core.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/actor/mailbox.hpp"
#include "core/actor/reference.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;

// Each case runs its askers until start plus this span; the printed rate divides by the elapsed
// time taken after the last asker finishes.
constexpr auto kRunTime = 2s;
constexpr auto kWarmUp = 300ms;

// --- korvane ----------------------------------------------------------------

Task<void> actor_loop(actor::MailboxReceiver rx, runtime::CancellationToken token) {
  for (;;) {
    auto received = co_await rx.recv(token);
    // The loop ends once recv yields anything but an envelope; korvane_asks_per_second cancels
    // this token only after every asker has been joined.
    if (received.index() != 0) co_return;
    auto& envelope = std::get<0>(received);
    // Each envelope's responder is consumed once, as an rvalue, to send the single reply its asker
    // awaits.
    std::move(envelope.responder).send(actor::Message::single("pong", {}));
  }
}

// Counts in a local and adds to the shared atomic once at the end, so the atomic is touched once
// per asker, not once per ask.
Task<void> asker(actor::ActorRef ref, Clock::time_point deadline, std::atomic<std::uint64_t>& asks) {
  std::uint64_t n = 0;
  while (Clock::now() < deadline) {
    auto ping = actor::Message::single("ping", {});
    auto answer = co_await ref.send(std::move(ping));
    // A failed ask aborts the whole benchmark instead of being counted or skipped.
    if (!answer.ok()) std::abort();
    ++n;
  }
  asks += n;
}

// Puts the actor on executor actor_context and one asker per entry of asker_contexts; a repeated
// entry places several askers on the same context.
double korvane_asks_per_second(std::size_t actor_context, const std::vector<std::size_t>& asker_contexts,
                               Clock::duration run_time) {
  auto& rt = runtime::Runtime::get();
  auto [tx, rx] = std::move(actor::Mailbox::with_capacity(256).value());
  runtime::CancellationToken token;
  auto actor_task = runtime::spawn(rt.executor(actor_context), actor_loop(std::move(rx), token));
  actor::ActorRef ref(actor::ActorId::generate(), std::move(tx));
  std::atomic<std::uint64_t> asks{0};
  const auto start = Clock::now();
  std::vector<runtime::TaskHandle> askers;
  // Every asker gets the same deadline, start plus run_time, so an asker spawned later runs
  // slightly shorter.
  for (auto c : asker_contexts) askers.push_back(runtime::spawn(rt.executor(c), asker(ref, start + run_time, asks)));
  for (auto& a : askers) runtime::block_on(a.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The actor is stopped only after all askers are joined, so no ask is left waiting on it.
  token.cancel();
  runtime::block_on(actor_task.join());
  return static_cast<double>(asks.load()) / seconds;
}

// --- plain Asio reference ------------------------------------------------------

using Reply = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
using RequestBox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Reply>)>;

asio::awaitable<void> reference_actor(RequestBox& box) {
  for (;;) {
    auto [ec, reply] = co_await box.async_receive(asio::as_tuple(asio::use_awaitable));
    // A receive fails once the box is closed, which is how the last finishing asker ends this
    // coroutine.
    if (ec) co_return;
    // Each reply channel has capacity 1 and gets exactly this one value, so try_send always finds
    // room.
    reply->try_send(boost::system::error_code{}, 1);
  }
}

asio::awaitable<void> reference_asker(RequestBox& box, Clock::time_point deadline, std::atomic<std::uint64_t>& asks) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t n = 0;
  while (Clock::now() < deadline) {
    // A fresh one-slot reply channel per ask, on the asker's executor; held by shared_ptr because
    // the actor holds it too while replying.
    auto reply = std::make_shared<Reply>(ex, 1);
    co_await box.async_send(boost::system::error_code{}, reply, asio::use_awaitable);
    co_await reply->async_receive(asio::use_awaitable);
    ++n;
  }
  asks += n;
}

double reference_asks_per_second(std::size_t threads, std::size_t askers, Clock::duration run_time) {
  asio::io_context context(static_cast<int>(threads));
  RequestBox box(context, 256);
  std::atomic<std::uint64_t> asks{0};
  // Counts finished askers; the last one closes the box, ending reference_actor, so every thread's
  // run() returns once no work is left.
  std::atomic<std::size_t> done{0};
  asio::co_spawn(context, reference_actor(box), asio::detached);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < askers; ++i) {
    asio::co_spawn(context, reference_asker(box, start + run_time, asks), [&](std::exception_ptr) {
      if (++done == askers) box.close();
    });
  }
  std::vector<std::thread> pool;
  // With one thread, the actor and all askers share it; otherwise any of the threads may run any
  // coroutine's next step.
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&] { context.run(); });
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(asks.load()) / seconds;
}

void print_row(const char* name, double ours, double reference) {
  // The last column is ours over reference: 2,000,000 against 1,000,000 asks/s prints 2.0x.
  std::printf("%-42s %14.0f %14.0f %8.1fx\n", name, ours, reference, ours / reference);
}

}  // namespace

int main() {
  auto& rt = runtime::Runtime::get();
  const std::size_t cores = rt.size();
  // The second row's asker goes to context 1, or to context 0 beside the actor when the runtime
  // has a single context.
  const std::size_t other = cores > 1 ? 1 : 0;
  std::vector<std::size_t> spread;
  // Sixteen asker contexts taken round-robin: with 4 cores that is 0,1,2,3 repeated four times,
  // four askers per context.
  for (std::size_t i = 0; i < 16; ++i) spread.push_back(i % cores);

  // Warm the allocators and threads up.
  korvane_asks_per_second(0, {0}, kWarmUp);

  std::printf("ask round trip through a mailbox: asks/s over %.1f s per case, %zu cores\n",
              std::chrono::duration<double>(kRunTime).count(), cores);
  std::printf("%-42s %14s %14s %9s\n", "case", "korvane", "plain asio", "ratio");
  print_row("asker and actor on one thread", korvane_asks_per_second(0, {0}, kRunTime),
            reference_asks_per_second(1, 1, kRunTime));
  print_row("1 asker on another thread", korvane_asks_per_second(0, {other}, kRunTime),
            reference_asks_per_second(cores, 1, kRunTime));
  print_row("16 askers spread over the runtime", korvane_asks_per_second(0, spread, kRunTime),
            reference_asks_per_second(cores, 16, kRunTime));
  std::printf("plain asio: one io_context run by 1 thread (first row) or by %zu threads (other rows)\n", cores);
  return 0;
}
