// Requests per second and server CPU time per request of a node's HTTP/2
// listener under h2load (200,000 requests, 4 connections, 32 streams each):
// GET /health, and POST of a small ask to a C++ echo actor. Beside each, in
// the same run and alternating with it, nghttpd (one worker) serving a file of
// the same size as the node's answer by GET (its POST echo is far slower than
// its file serving, so it would flatter the node).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/actor/actor.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/message_handler.hpp"
#include "core/transport/http2/server.hpp"

namespace {

using namespace korvane;
namespace asio = boost::asio;

// The count passed to h2load -n, the count its output must report as succeeded, and the divisor
// for CPU per request.
constexpr int kRequests = 200000;
// With five figures per side, the median is the third after sorting.
constexpr int kRounds = 5;
constexpr std::size_t kAskBytes = 64;

class Echo final : public actor::Actor {
 public:
  runtime::Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext&) override {
    co_return std::move(message);
  }
};

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces, so parsing starts two characters past the
  // last ')', at the state field.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  // utime and stime are in clock ticks; dividing by _SC_CLK_TCK gives seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // RUSAGE_SELF counts this process's threads, where the node's server runs; h2load, started as a
  // child through popen, is not included.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string run_command(const std::string& command) {
  // Everything the command wrote to stdout as one string; empty if popen fails.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Requests per second from h2load's summary; 0 when not every request succeeded.
double h2load(const std::string& arguments) {
  // stderr is folded into the text so a failure shows in the message below.
  const auto out = run_command("h2load -n " + std::to_string(kRequests) + " -c 4 -m 32 " + arguments + " 2>&1");
  if (out.find(std::to_string(kRequests) + " succeeded") == std::string::npos) {
    std::fprintf(stderr, "h2load did not succeed:\n%s\n", out.c_str());
    return 0;
  }
  const auto at = out.find(" req/s");
  // The number is the word just before the first " req/s": in "finished in 1.23s, 162601.63 req/s"
  // the preceding space bounds "162601.63".
  const auto start = out.rfind(' ', at - 1);
  return std::atof(out.substr(start + 1, at - start - 1).c_str());
}

struct Figure {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
};

// Sorted by rate only, so the CPU figure returned comes from the median-rate run, index 2 of five.
Figure median(std::vector<Figure> figures) {
  std::sort(figures.begin(), figures.end(),
            [](const Figure& a, const Figure& b) { return a.requests_per_second < b.requests_per_second; });
  return figures[figures.size() / 2];
}

int free_port() {
  // Binding port 0 lets the system pick a free port; it is read back and released when the
  // acceptor is destroyed on return.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

bool wait_for_port(int port) {
  // Up to 500 connection attempts 10 ms apart, about 5 s, before giving up.
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void write_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

}  // namespace

int main() {
  // A missing tool skips the benchmark with status 0 rather than failing it.
  if (std::system("h2load --version > /dev/null 2>&1") != 0 || std::system("nghttpd --version > /dev/null 2>&1") != 0) {
    std::printf("http2_server: h2load or nghttpd missing (scripts/bootstrap installs them); skipped\n");
    return 0;
  }
  // The node: its listener, its handler and an echo actor.
  auto system = system::ActorSystem::local();
  auto echo = runtime::block_on(system->spawn_internal(system::ActorPtr(std::make_unique<Echo>()),
                                                       actor::ActorPath::parse("bench/echo").value(), {}));
  if (!echo.ok()) return 1;
  auto handler = std::make_shared<system::SystemMessageHandler>(system);
  // Port 0 again; the chosen port is read back through local_addr to build the node's URL.
  auto server = transport::http2::Http2Server::start(
      SocketAddr(asio::ip::make_address("127.0.0.1"), 0), handler, {}, system->cancel_token());
  if (!server.ok()) return 1;
  const std::string node = "http://127.0.0.1:" + std::to_string(server->local_addr().port());

  // nghttpd serving files of the sizes of the node's two answers.
  char dir_template[] = "/tmp/korvane-bench-XXXXXX";
  // mkdtemp fills in the buffer's XXXXXX in place and creates the directory.
  const std::string dir = ::mkdtemp(dir_template);
  // The node's /health answer is fetched once so nghttpd's /health file has the same number of
  // bytes.
  const auto health_size = run_command("curl -s --http2-prior-knowledge " + node + "/health").size();
  write_file(dir + "/health", health_size);
  write_file(dir + "/ask", kAskBytes);
  // /ask is what h2load fetches from nghttpd; /payload is the body h2load posts to the node with
  // -d.
  write_file(dir + "/payload", kAskBytes);
  const int port = free_port();
  const pid_t nghttpd = ::fork();
  if (nghttpd == 0) {
    ::execlp("nghttpd", "nghttpd", "--no-tls", "-d", dir.c_str(), std::to_string(port).c_str(),
             static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (!wait_for_port(port)) return 1;
  const std::string reference = "http://127.0.0.1:" + std::to_string(port);

  struct Pair {
    const char* label;
    std::string node_arguments;
    std::string reference_arguments;
    // The hoped-for ratio, printed beside the measured one; 1.0 also selects the health size for
    // the printed file size.
    double target;
  };
  const Pair pairs[] = {
      {"GET /health", node + "/health", reference + "/health", 1.0},
      {"POST 64-byte ask to a C++ echo actor", "-d " + dir + "/payload -H 'x-message-type: echo' " + node +
                                                   "/named/bench/echo",
       reference + "/ask", 0.7},
  };
  std::printf("%u cores; h2load -n %d -c 4 -m 32, median of %d alternating runs\n",
              std::thread::hardware_concurrency(), kRequests, kRounds);
  for (const auto& pair : pairs) {
    std::vector<Figure> ours;
    std::vector<Figure> theirs;
    // Node and nghttpd alternate within each round, so drift in the machine's load reaches both
    // sides alike.
    for (int round = 0; round < kRounds; ++round) {
      double before = own_cpu_seconds();
      double rate = h2load(pair.node_arguments);
      // CPU per request in microseconds: 0.5 s of CPU over 200,000 requests gives 2.5 us.
      ours.push_back({rate, (own_cpu_seconds() - before) * 1e6 / kRequests});
      before = cpu_seconds_of(nghttpd);
      rate = h2load(pair.reference_arguments);
      // nghttpd's CPU comes from /proc because it runs as a separate process.
      theirs.push_back({rate, (cpu_seconds_of(nghttpd) - before) * 1e6 / kRequests});
    }
    const auto a = median(ours);
    const auto b = median(theirs);
    // When the reference's median rate is 0, as after failed runs, the ratio prints as 0 rather
    // than dividing by zero.
    const double ratio = b.requests_per_second > 0 ? a.requests_per_second / b.requests_per_second : 0;
    std::printf("%-40s korvane %9.0f req/s %6.2f us CPU/req | nghttpd GET %6zu B %9.0f req/s %6.2f us CPU/req | "
                "%.2fx (target %.1fx)\n",
                pair.label, a.requests_per_second, a.cpu_us_per_request,
                pair.target == 1.0 ? health_size : kAskBytes, b.requests_per_second, b.cpu_us_per_request, ratio,
                pair.target);
  }
  ::kill(nghttpd, SIGTERM);
  ::waitpid(nghttpd, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  system->cancel_token().cancel();
  return 0;
}
