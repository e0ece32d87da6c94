// Remote asks per second and their round-trip times: a C++ echo actor on one
// node (a child process), asks from another process through a remote
// reference, 1 in flight and 64 in flight (8 tasks x 8 asks), plain and over
// mutual TLS. Beside it, in the same run, h2load against nghttpd on one
// connection with 1 and 64 streams for a body of the same size (nghttpd serves
// a GET of a file: its POST echo is far slower than its GET path).
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/actor/actor.hpp"
#include "core/actor/reference.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/message_handler.hpp"
#include "core/transport/http2/remote_transport.hpp"
#include "core/transport/http2/transport.hpp"
#include "child_node.hpp"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;
namespace h2 = transport::http2;

// Length of each timed case.
constexpr auto kRunTime = 2s;
// Body size of each ask and of the file nghttpd serves, so both sides move the same payload.
constexpr std::size_t kBody = 64;
// Shared by the asking side's config and the child nodes it starts.
constexpr const char* kPassphrase = "remote ask benchmark";

// Returns each message unchanged, so every ask carries the body there and back.
class EchoActor final : public actor::Actor {
 public:
  Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext&) override {
    co_return std::move(message);
  }
};

h2::Http2Config config_for(bool tls) { return bench::config_for(tls, kPassphrase); }

// The child registers the actor at bench/echo, the path every asking reference names.
bench::Child start_child(bool tls) {
  return bench::start_child({[] { return system::ActorPtr(new EchoActor()); }, "bench/echo", tls, kPassphrase});
}

// Throughput and the median and 99th-percentile round trips, in microseconds.
struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Awaits each answer before sending the next, so one asker has at most one ask in flight; any
// failed ask aborts the whole process. Each asker owns its own rtts vector, so no lock is needed.
Task<void> asker(actor::ActorRef ref, Clock::time_point deadline, std::vector<double>& rtts) {
  const Bytes body(kBody, 'x');
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    auto answer = co_await ref.send(actor::Message::single("echo", body));
    if (!answer.ok()) {
      std::fprintf(stderr, "ask failed: %s\n", answer.error().display().c_str());
      std::abort();
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// Starts tasks x per_task askers; asker t * per_task + i runs on executor t, e.g. 8 x 8 puts 8
// askers on each of executors 0 to 7.
Figures measure(const actor::ActorRef& ref, std::size_t tasks, std::size_t per_task, Clock::duration run_time) {
  auto& rt = runtime::Runtime::get();
  std::vector<std::vector<double>> rtts(tasks * per_task);
  std::vector<runtime::TaskHandle> handles;
  const auto start = Clock::now();
  for (std::size_t t = 0; t < tasks; ++t) {
    for (std::size_t i = 0; i < per_task; ++i) {
      handles.push_back(runtime::spawn(rt.executor(t), asker(ref, start + run_time, rtts[t * per_task + i])));
    }
  }
  // Timing stops at the last join, not at the deadline, because an ask begun just before the
  // deadline still completes and is counted.
  for (auto& h : handles) runtime::block_on(h.join());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : rtts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    // Example: with 1,000 samples the median is all[500] and the 99th percentile is all[min(999,
    // 990)] = all[990].
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

// h2load's requests per second against nghttpd, or nothing when either is missing.
std::optional<double> h2load_figure(int streams) {
  // command -v fails when either tool is not on PATH.
  if (std::system("command -v nghttpd >/dev/null 2>&1 && command -v h2load >/dev/null 2>&1") != 0) return std::nullopt;
  char dir[] = "/tmp/korvane-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in dir in place, and that name is used for the file and for
  // cleanup.
  if (mkdtemp(dir) == nullptr) return std::nullopt;
  {
    std::ofstream file(std::string(dir) + "/echo");
    file << std::string(kBody, 'x');
  }
  // A port in 20,000 to 39,999 taken from this process's id.
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  // nghttpd runs in the background and echo $! prints its process id, which is read back so it can
  // be killed afterwards.
  const std::string serve =
      "nghttpd --no-tls -d " + std::string(dir) + " " + std::to_string(port) + " >/dev/null 2>&1 & echo $!";
  FILE* p = popen(serve.c_str(), "r");
  char pid_text[32] = {0};
  if (p == nullptr || fgets(pid_text, sizeof pid_text, p) == nullptr) return std::nullopt;
  pclose(p);
  // Gives nghttpd time to start listening before h2load connects.
  std::this_thread::sleep_for(300ms);
  // 100,000 requests at one stream and 400,000 at 64.
  const int requests = streams == 1 ? 100000 : 400000;
  const std::string load = "h2load -n " + std::to_string(requests) + " -c 1 -m " + std::to_string(streams) +
                           " http://127.0.0.1:" + std::to_string(port) + "/echo 2>&1";
  std::optional<double> figure;
  if (FILE* h = popen(load.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, h) != nullptr) {
      double rps = 0;
      // Takes the number after the first comma following "finished in" in h2load's summary line;
      // if no line matches, the result stays empty.
      if (const char* at = std::strstr(line, "finished in"); at != nullptr) {
        if (const char* comma = std::strchr(at, ','); comma != nullptr && std::sscanf(comma + 1, "%lf", &rps) == 1) {
          figure = rps;
        }
      }
    }
    pclose(h);
  }
  // Stops the server and removes the temporary directory whether or not a figure was read.
  std::system(("kill " + std::string(pid_text)).c_str());
  std::system(("rm -rf " + std::string(dir)).c_str());
  return figure;
}

// The ratio is asks/s over h2load's requests/s, e.g. 40,000 against 80,000 prints 0.50x; dashes
// stand in when there is no reference.
void print_row(const char* name, const Figures& f, std::optional<double> reference) {
  if (reference) {
    std::printf("%-28s %12.0f %10.1f %10.1f %12.0f %7.2fx\n", name, f.per_second, f.p50_us, f.p99_us, *reference,
                f.per_second / *reference);
  } else {
    std::printf("%-28s %12.0f %10.1f %10.1f %12s %8s\n", name, f.per_second, f.p50_us, f.p99_us, "-", "-");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // "--serve": only the serving node, for a load tool; its port goes to
  // standard output and it serves until standard input closes.
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    bench::serve({[] { return system::ActorPtr(new EchoActor()); }, "bench/echo", false, kPassphrase}, 1, 0);
  }
  // "--ask PORT IN_FLIGHT": only the asking side, plain, against such a node.
  if (argc > 3 && std::string(argv[1]) == "--ask") {
    auto client = h2::Http2Client::create(config_for(false));
    const SocketAddr peer(boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(argv[2])));
    auto remote = h2::Http2RemoteTransport::new_named(client, peer, actor::ActorPath::parse("bench/echo").value());
    actor::ActorRef ref = actor::ActorRef::remote(actor::ActorId::generate(), peer, remote);
    const std::size_t n = std::stoul(argv[3]);
    // One in flight runs 1 x 1; any other n runs 8 tasks of n / 8 askers, e.g. 64 gives 8 x 8 and
    // 100 gives 8 x 12, that is 96.
    print_row("plain", measure(ref, n == 1 ? 1 : 8, n == 1 ? 1 : n / 8, kRunTime), std::nullopt);
    return 0;
  }
  // Children first: forking is safe only before the runtime's threads exist.
  bench::Child plain = start_child(false);
  bench::Child tls = start_child(true);

  // Both h2load figures are taken once and serve as the reference for the plain and the TLS rows
  // alike.
  const auto h2load_1 = h2load_figure(1);
  const auto h2load_64 = h2load_figure(64);

  auto& rt = runtime::Runtime::get();
  std::printf("remote ask over HTTP/2, %zu-byte body, %zu cores, %.1f s per case\n", kBody, rt.size(),
              std::chrono::duration<double>(kRunTime).count());
  std::printf("%-28s %12s %10s %10s %12s %8s\n", "case", "asks/s", "p50 us", "p99 us", "h2load r/s", "ratio");
  // Plain first, then TLS, each with a new client whose config matches that child.
  for (auto* child : {&plain, &tls}) {
    const bool is_tls = child == &tls;
    auto client = h2::Http2Client::create(config_for(is_tls));
    client->start_background_tasks();
    const SocketAddr peer(boost::asio::ip::make_address("127.0.0.1"), child->port);
    auto remote = h2::Http2RemoteTransport::new_named(client, peer, actor::ActorPath::parse("bench/echo").value());
    actor::ActorRef ref = actor::ActorRef::remote(actor::ActorId::generate(), peer, remote);
    // A short single-asker run whose figures are discarded.
    measure(ref, 1, 1, 300ms);  // warm up
    print_row(is_tls ? "tls, 1 in flight" : "plain, 1 in flight", measure(ref, 1, 1, kRunTime), h2load_1);
    print_row(is_tls ? "tls, 64 in flight (8x8)" : "plain, 64 in flight (8x8)", measure(ref, 8, 8, kRunTime),
              h2load_64);
  }
  std::printf("h2load: -c 1 -m 1 and -c 1 -m 64, GET of a %zu-byte file from nghttpd (plain)\n", kBody);
  bench::stop_child(plain);
  bench::stop_child(tls);
  return 0;
}
