// Spawning: actors per second for 100,000 anonymous actors spawned one after
// another from one task, counted until every one of them has started, and the
// resident memory each idle actor costs (measured over the same 100,000, once
// every one has started and waits for its first message).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;

std::size_t kActors = 100'000;

class Idle final : public actor::Actor {
 public:
  explicit Idle(std::atomic<std::size_t>& started) : started_(started) {}
  Task<Result<void>> on_start(actor::ActorContext&) override {
    started_.fetch_add(1, std::memory_order_relaxed);
    co_return Result<void>();
  }
  Task<Result<actor::Message>> receive(actor::Message m, actor::ActorContext&) override { co_return std::move(m); }

 private:
  std::atomic<std::size_t>& started_;
};

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total = 0;
  std::size_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

Task<void> spawn_all(std::shared_ptr<system::ActorSystem> sys, std::size_t n, std::atomic<std::size_t>& started) {
  for (std::size_t i = 0; i < n; ++i) {
    auto ref = co_await sys->spawn_internal(std::make_unique<Idle>(started), std::nullopt, SpawnOptions{});
    if (!ref.ok()) std::abort();
  }
}

struct Figures {
  double spawns_per_second;
  double bytes_per_actor;
};

Figures measure(std::size_t n) {
  auto sys = system::ActorSystem::local();
  std::atomic<std::size_t> started{0};
  const auto before = resident_bytes();
  // Timed until every actor has started, not only until the last spawn
  // returned (a spawn does not wait for the actor's task).
  const auto start = Clock::now();
  runtime::block_on(spawn_all(sys, n, started));
  while (started.load() < n) std::this_thread::sleep_for(50us);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(50ms);  // the last ones settle into their first wait
  const auto after = resident_bytes();

  // Every task ends before the next round.
  sys->cancel_token().cancel();
  std::vector<runtime::TaskHandle> tasks;
  sys->registry()->local_actors().for_each(
      [&](const actor::ActorId&, const system::LocalActorHandle& h) { tasks.push_back(h.join_handle); });
  for (auto& t : tasks) runtime::block_on(t.join());
  sys->registry()->local_actors().clear();
  sys->registry()->actor_names().clear();
  return {static_cast<double>(n) / seconds, static_cast<double>(after - before) / static_cast<double>(n)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kActors = std::strtoul(argv[1], nullptr, 10);
  std::printf("spawning %zu anonymous actors from one task, %zu runtime threads\n", kActors,
              runtime::Runtime::get().size());
  const auto first = measure(kActors);
  // A second round reuses what the allocator kept from the first.
  const auto second = measure(kActors);
  std::printf("%-40s %12.0f (target >= 200000)\n", "spawns/s, first round", first.spawns_per_second);
  std::printf("%-40s %12.0f\n", "spawns/s, second round", second.spawns_per_second);
  std::printf("%-40s %12.0f (target <= 2048)\n", "resident bytes per idle actor", first.bytes_per_actor);
  return 0;
}
