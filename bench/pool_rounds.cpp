// Streamed replies held unread beside asks, round after round: one more reply
// held (its first item read, the rest never sent), then asks made at once
// (1,000 by default), from this process to an actor on a node in a child
// process, at 1, 2 and 10 connections per peer (max_connections_per_host) and
// the pool's other limits at their defaults: connections wear out after 1,000
// requests while they carry held replies. Per setting: the rounds answered in
// full, the slowest ask, and the most connections (on both ends) and
// descriptors (of both processes) at the end of a round. It stops a setting
// after two rounds that fail.
//
//   korvane_bench_pool_rounds [ROUNDS (10)] [ASKS (1000)]
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/actor/actor.hpp"
#include "core/actor/reference.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/http2/remote_transport.hpp"
#include "child_node.hpp"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;
using runtime::Task;
namespace h2 = transport::http2;

// "hold": a streamed reply whose first item comes at once and whose end never
// does; anything else comes back as it is.
class HoldOrEcho final : public actor::Actor {
 public:
  Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext&) override {
    if (message.msg_type() != "hold") co_return std::move(message);
    auto channel = runtime::channel<actor::StreamItem>(4);
    auto [tx, rx] = std::move(channel).value();
    (void)tx.try_send(actor::StreamItem(actor::Message::single("item", Bytes{'1'})));
    held_.push_back(std::move(tx));
    co_return actor::Message::from_channel("item", std::move(rx));
  }

 private:
  std::vector<runtime::Sender<actor::StreamItem>> held_;
};

// Established TCP connections of this host to 127.0.0.1:port (the asking
// end) and from it (the serving end), from one reading of the table.
struct Ends {
  std::size_t asking = 0;
  std::size_t serving = 0;
};
Ends connections_of(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  Ends ends;
  auto port_of = [](const char* addr) {
    const char* colon = std::strrchr(addr, ':');
    return colon == nullptr ? 0ul : std::strtoul(colon + 1, nullptr, 16);
  };
  while (std::getline(table, line)) {
    char local[64] = {0};
    char remote[64] = {0};
    unsigned state = 0;
    if (std::sscanf(line.c_str(), "%*s %63s %63s %x", local, remote, &state) != 3 || state != 1) continue;
    if (port_of(remote) == port) ++ends.asking;
    if (port_of(local) == port) ++ends.serving;
  }
  return ends;
}

// Open descriptors of a process.
std::size_t descriptors(pid_t pid) {
  std::size_t count = 0;
  const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++count;
  }
  return count;
}

struct Round {
  std::size_t answered = 0;
  double slowest_s = 0;
  std::string error;
};

struct RoundState {
  std::mutex mu;
  Round round;
};

Task<void> ask_once(actor::ActorRef ref, std::shared_ptr<RoundState> shared) {
  const auto start = Clock::now();
  Bytes body{'x'};
  auto answer = co_await ref.send(actor::Message::single("echo", std::move(body)));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::lock_guard lock(shared->mu);
  shared->round.slowest_s = std::max(shared->round.slowest_s, took);
  if (answer.ok()) {
    ++shared->round.answered;
  } else {
    shared->round.error = answer.error().display();
  }
}

Round asks_at_once(const actor::ActorRef& ref, std::size_t asks) {
  auto shared = std::make_shared<RoundState>();
  auto& rt = runtime::Runtime::get();
  std::vector<runtime::TaskHandle> handles;
  for (std::size_t i = 0; i < asks; ++i) {
    handles.push_back(runtime::spawn(rt.executor(i % rt.size()), ask_once(ref, shared)));
  }
  for (auto& h : handles) runtime::block_on(h.join());
  return shared->round;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::size_t asks = argc > 2 ? std::stoul(argv[2]) : 1000;
  // The child first: forking is safe only before the runtime's threads exist.
  bench::Child child = bench::start_child({[] { return system::ActorPtr(new HoldOrEcho()); }, "bench/hold", false, ""});
  const SocketAddr peer(boost::asio::ip::make_address("127.0.0.1"), child.port);
  std::printf("held replies beside %zu asks at once, %d rounds, %zu cores\n", asks, rounds,
              runtime::Runtime::get().size());
  for (std::size_t connections : {1u, 2u, 10u}) {
    h2::Http2Config config;
    config.max_connections_per_host = connections;
    auto client = h2::Http2Client::create(config);
    client->start_background_tasks();
    auto remote = h2::Http2RemoteTransport::new_named(client, peer, actor::ActorPath::parse("bench/hold").value());
    actor::ActorRef ref = actor::ActorRef::remote(actor::ActorId::generate(), peer, remote);
    std::vector<actor::Message> held;
    int full = 0;
    int failed = 0;
    double slowest = 0;
    Ends most;
    std::size_t most_fds = 0;
    std::size_t most_child_fds = 0;
    std::string error;
    const auto start = Clock::now();
    int round = 0;
    for (; round < rounds && failed < 2; ++round) {
      auto reply = runtime::block_on(ref.send(actor::Message::single("hold", {})));
      bool hold_ok = reply.ok() && reply.value().is_stream();
      if (hold_ok) {
        auto first = runtime::block_on(reply.value().as_stream()->items.recv());
        hold_ok = first && first->ok();
        held.push_back(std::move(reply).value());
      } else if (!reply.ok()) {
        error = "hold: " + reply.error().display();
      }
      auto r = asks_at_once(ref, asks);
      slowest = std::max(slowest, r.slowest_s);
      const Ends now = connections_of(child.port);
      most.asking = std::max(most.asking, now.asking);
      most.serving = std::max(most.serving, now.serving);
      most_fds = std::max(most_fds, descriptors(::getpid()));
      most_child_fds = std::max(most_child_fds, descriptors(child.pid));
      if (r.answered == asks && hold_ok) {
        ++full;
      } else {
        ++failed;
        if (!r.error.empty()) error = r.error;
      }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%2zu per peer: %d of %d rounds answered in full in %.1f s, slowest ask %.2f s, "
                "most connections %zu (served %zu), most descriptors %zu (serving node %zu)%s%s\n",
                connections, full, round, took, slowest, most.asking, most.serving, most_fds, most_child_fds,
                error.empty() ? "" : "; ", error.c_str());
    held.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Ends after = connections_of(child.port);
    std::printf("   replies dropped, 1 s later: connections %zu (served %zu)\n", after.asking, after.serving);
  }
  bench::stop_child(child);
  return 0;
}
