// Throughput of one large ask between two processes: a C++ actor on one node
// (a child process) that answers with the length of what it got, asked with a
// 64 MiB body through a remote reference, plain and over mutual TLS. Beside
// it, in the same run, h2load fetching a 64 MiB file from nghttpd on one
// stream, plain and over TLS (the TLS cases' like-for-like reference).
//
// bench/bench_large_payload.py sets these figures beside the Python cases;
// it runs this program with "--figures ROUNDS", which prints one line per
// case: its name and the megabytes per second of each round.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/actor/actor.hpp"
#include "core/actor/reference.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/http2/remote_transport.hpp"
#include "child_node.hpp"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using runtime::Task;
namespace h2 = transport::http2;

constexpr std::size_t kBody = std::size_t{64} << 20;
constexpr int kAsksPerRound = 3;
constexpr const char* kPassphrase = "large payload benchmark";

// Answers with the length of the payload, 8 bytes little-endian.
class LengthActor final : public actor::Actor {
 public:
  Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext&) override {
    std::uint64_t n = message.is_single() ? message.data().size() : 0;
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    co_return actor::Message::single("len", std::move(out));
  }
};

h2::Http2Config config_for(bool tls) { return bench::config_for(tls, kPassphrase); }

bench::Child start_child(bool tls) {
  return bench::start_child({[] { return system::ActorPtr(new LengthActor()); }, "bench/len", tls, kPassphrase});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Megabytes per second of one round: the median of its asks.
double ask_round(const actor::ActorRef& ref, const Bytes& body) {
  std::vector<double> rates;
  for (int i = 0; i < kAsksPerRound; ++i) {
    // The caller's own copy of the body is made before the clock starts.
    auto message = actor::Message::single("blob", body);
    const auto start = Clock::now();
    auto answer = runtime::block_on(ref.send(std::move(message)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!answer.ok() || answer.value().data().size() != 8) {
      std::fprintf(stderr, "ask failed: %s\n", answer.ok() ? "short answer" : answer.error().display().c_str());
      std::exit(1);
    }
    rates.push_back(static_cast<double>(kBody) / seconds / 1e6);
  }
  return median(rates);
}

// nghttpd serving a 64 MiB file; each round is h2load fetching it on one
// stream. Over TLS it presents a throwaway self-signed certificate, made with
// the openssl tool; h2load verifies none. Absent when a tool is missing.
class Nghttpd {
 public:
  static std::optional<Nghttpd> start(bool tls) {
    const char* tools = tls ? "command -v nghttpd && command -v h2load && command -v openssl"
                            : "command -v nghttpd && command -v h2load";
    if (std::system((std::string("{ ") + tools + "; } >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    Nghttpd n;
    n.tls_ = tls;
    if (mkdtemp(n.dir_) == nullptr) return std::nullopt;
    n.pid_ = -1;  // the directory is there to remove, no server yet
    const std::string dir(n.dir_);
    {
      std::ofstream file(dir + "/blob", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (std::size_t i = 0; i < kBody / block.size(); ++i) file << block;
    }
    n.port_ = 20000 + static_cast<int>(getpid() % 20000) + (tls ? 1 : 0);
    std::string what = "--no-tls " + std::to_string(n.port_);
    if (tls) {
      const std::string make_certificate = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                                           " -days 1 -subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir +
                                           "/cert.pem >/dev/null 2>&1";
      if (std::system(make_certificate.c_str()) != 0) return std::nullopt;
      what = std::to_string(n.port_) + " " + dir + "/key.pem " + dir + "/cert.pem";
    }
    const std::string serve = "nghttpd -d " + dir + " " + what + " >/dev/null 2>&1 & echo $!";
    FILE* p = popen(serve.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char pid_text[32] = {0};
    const bool started = fgets(pid_text, sizeof pid_text, p) != nullptr;
    pclose(p);
    if (!started || std::atoi(pid_text) <= 0) return std::nullopt;
    n.pid_ = std::atoi(pid_text);
    std::this_thread::sleep_for(300ms);
    return n;
  }

  Nghttpd(Nghttpd&& other) noexcept : tls_(other.tls_), port_(other.port_), pid_(std::exchange(other.pid_, 0)) {
    std::memcpy(dir_, other.dir_, sizeof dir_);
  }
  Nghttpd& operator=(Nghttpd&&) = delete;
  ~Nghttpd() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pid_ != 0) std::system(("rm -rf " + std::string(dir_)).c_str());
  }

  // Megabytes per second of one round, from h2load's byte count and time; nothing if it failed.
  std::optional<double> round() const {
    const std::string load = "h2load -n " + std::to_string(kAsksPerRound) + " -c 1 -m 1 " +
                             (tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/blob 2>&1";
    FILE* h = popen(load.c_str(), "r");
    if (h == nullptr) return std::nullopt;
    // "finished in 201.12ms, ..." and "traffic: 320.18MB (335728852) total, ..."
    double seconds = 0;
    double bytes = 0;
    char line[512];
    while (fgets(line, sizeof line, h) != nullptr) {
      double value = 0;
      char unit[8] = {0};
      if (std::sscanf(line, "finished in %lf%7[a-z]", &value, unit) == 2) {
        seconds = value * (std::strcmp(unit, "ms") == 0 ? 1e-3 : std::strcmp(unit, "us") == 0 ? 1e-6 : 1.0);
      }
      if (const char* open = std::strchr(line, '('); std::strncmp(line, "traffic:", 8) == 0 && open != nullptr) {
        bytes = std::strtod(open + 1, nullptr);
      }
    }
    pclose(h);
    if (seconds <= 0 || bytes <= 0) return std::nullopt;
    return bytes / seconds / 1e6;
  }

 private:
  Nghttpd() = default;
  char dir_[32] = "/tmp/korvane-bench-XXXXXX";
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool figures = argc > 2 && std::string(argv[1]) == "--figures";
  const int rounds = figures ? std::max(1, std::atoi(argv[2])) : 3;
  // Children first: forking is safe only before the runtime's threads exist.
  bench::Child plain = start_child(false);
  bench::Child tls = start_child(true);
  const Bytes body(kBody, 'x');

  // The references: nghttpd plain ([0]) and over TLS ([1]), like the cases.
  std::vector<double> reference[2];
  std::vector<double> cases[2];
  std::vector<std::optional<actor::ActorRef>> refs(2);
  for (int i = 0; i < 2; ++i) {
    bench::Child& child = i == 0 ? plain : tls;
    auto client = h2::Http2Client::create(config_for(i == 1));
    client->start_background_tasks();
    const SocketAddr peer(boost::asio::ip::make_address("127.0.0.1"), child.port);
    auto remote = h2::Http2RemoteTransport::new_named(client, peer, actor::ActorPath::parse("bench/len").value());
    refs[i] = actor::ActorRef::remote(actor::ActorId::generate(), peer, remote);
    (void)runtime::block_on(refs[i]->send(actor::Message::single("blob", Bytes(1 << 20, 'x'))));  // warm up
  }
  // Alternating rounds, so that a change in the machine's load touches every case alike.
  const std::optional<Nghttpd> nghttpd[2] = {Nghttpd::start(false), Nghttpd::start(true)};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      if (!nghttpd[i]) continue;
      if (auto figure = nghttpd[i]->round()) reference[i].push_back(*figure);
    }
    for (int i = 0; i < 2; ++i) cases[i].push_back(ask_round(*refs[i], body));
  }
  refs.clear();
  bench::stop_child(plain);
  bench::stop_child(tls);

  if (figures) {
    auto line = [](const char* name, const std::vector<double>& values) {
      std::printf("%s", name);
      for (double v : values) std::printf(" %.1f", v);
      std::printf("\n");
    };
    line("cpp_plain", cases[0]);
    line("cpp_tls", cases[1]);
    line("nghttpd", reference[0]);
    line("nghttpd_tls", reference[1]);
    return 0;
  }
  std::printf("one 64 MiB ask between two processes, %u cores, median of %d rounds of %d asks\n",
              std::thread::hardware_concurrency(), rounds, kAsksPerRound);
  std::printf("%-36s %10s %8s %12s\n", "case", "MB/s", "ratio", "ratio (TLS)");
  const double ref = median(reference[0]);
  const double ref_tls = median(reference[1]);
  auto ratio = [](double v, double to) { return to > 0 ? fmt::format("{:.2f}x", v / to) : std::string("-"); };
  std::printf("%-36s %10.0f %8s\n", "h2load <- nghttpd GET 64 MiB, plain", ref, ratio(ref, ref).c_str());
  std::printf("%-36s %10.0f %8s %12s\n", "h2load <- nghttpd GET 64 MiB, TLS", ref_tls, ratio(ref_tls, ref).c_str(),
              ratio(ref_tls, ref_tls).c_str());
  const double plain_rate = median(cases[0]);
  const double tls_rate = median(cases[1]);
  std::printf("%-36s %10.0f %8s\n", "C++ ask, 64 MiB body, plain", plain_rate, ratio(plain_rate, ref).c_str());
  std::printf("%-36s %10.0f %8s %12s\n", "C++ ask, 64 MiB body, TLS", tls_rate, ratio(tls_rate, ref).c_str(),
              ratio(tls_rate, ref_tls).c_str());
  return 0;
}
