// A whole node's HTTP/2 server session fed raw bytes: a node in memory (the
// system actor, an echo actor at "services/echo") behind the node's own
// request handler, served over one end of a socket pair whose other end sends
// the connection preface and then the input.
//
// The first input byte picks how the client ends: bit 0 set, it half-closes
// at once (requests still running lose their replies); otherwise it says
// GOAWAY after the input and lets the server finish its streams, half-closing
// only when the server still waits for bytes. Either way the session must end,
// every request task must end, and nothing may crash or leak.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/message_handler.hpp"
#include "core/system/operations.hpp"
#include "core/system/spawn_builder.hpp"
#include "core/transport/http2/server_session.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

namespace asio = boost::asio;
namespace h2 = transport::http2;
using actor::Message;
using runtime::Task;
using namespace std::chrono_literals;

class EchoActor final : public actor::Actor {
 public:
  Task<Result<Message>> receive(Message message, actor::ActorContext&) override { co_return std::move(message); }
};

// The node's handler, counting the calls still running so that the harness
// knows when the node is idle again.
class CountingHandler final : public h2::Http2ServerHandler {
 public:
  explicit CountingHandler(std::shared_ptr<h2::Http2ServerHandler> inner) : inner_(std::move(inner)) {}

  int running() const { return running_.load(); }

  Task<Result<Message>> handle_message_full(std::string path, Message message) override {
    Guard g(running_);
    auto r = co_await inner_->handle_message_full(std::move(path), std::move(message));
    co_return r;
  }
  Task<Result<Message>> handle_message_simple(std::string path, std::string type, Bytes payload) override {
    Guard g(running_);
    auto r = co_await inner_->handle_message_simple(std::move(path), std::move(type), std::move(payload));
    co_return r;
  }
  Task<Result<void>> handle_tell(std::string path, std::string type, Bytes payload) override {
    Guard g(running_);
    auto r = co_await inner_->handle_tell(std::move(path), std::move(type), std::move(payload));
    co_return r;
  }
  Task<Result<std::optional<Bytes>>> handle_gossip(Bytes body, SocketAddr peer) override {
    Guard g(running_);
    auto r = co_await inner_->handle_gossip(std::move(body), peer);
    co_return r;
  }
  Task<nlohmann::json> health_check() override {
    Guard g(running_);
    auto r = co_await inner_->health_check();
    co_return r;
  }
  Task<std::string> prometheus_metrics() override {
    Guard g(running_);
    auto r = co_await inner_->prometheus_metrics();
    co_return r;
  }
  Task<nlohmann::json> cluster_members() override {
    Guard g(running_);
    auto r = co_await inner_->cluster_members();
    co_return r;
  }
  Task<nlohmann::json> actors_list(bool include_all) override {
    Guard g(running_);
    auto r = co_await inner_->actors_list(include_all);
    co_return r;
  }
  std::any as_any() override { return inner_->as_any(); }
  Task<Result<std::optional<Bytes>>> handle_head_api(std::string path, std::string method, Bytes body) override {
    Guard g(running_);
    auto r = co_await inner_->handle_head_api(std::move(path), std::move(method), std::move(body));
    co_return r;
  }

 private:
  struct Guard {
    explicit Guard(std::atomic<int>& n) : n_(n) { ++n_; }
    ~Guard() { --n_; }
    std::atomic<int>& n_;
  };
  std::shared_ptr<h2::Http2ServerHandler> inner_;
  std::atomic<int> running_{0};
};

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T>& promise) {
  promise.set_value(co_await std::move(task));
}

// Runs the task on context 0 and waits for its value.
template <class T>
T wait(Task<T> task) {
  std::promise<T> promise;
  auto done = promise.get_future();
  asio::co_spawn(runtime::Runtime::get().executor(0), fulfil(std::move(task), promise),
                 [](std::exception_ptr e) { FUZZ_CHECK(!e); });
  return done.get();
}

struct Node {
  std::shared_ptr<system::ActorSystem> system = system::ActorSystem::local();
  std::shared_ptr<CountingHandler> handler =
      std::make_shared<CountingHandler>(std::make_shared<system::SystemMessageHandler>(system));

  // Puts back what a request may have stopped.
  void ensure_actors() {
    if (!system->local_actor_ref_by_name("system/core")) FUZZ_CHECK(wait(system::start_system_actor(*system)).ok());
    if (!system->local_actor_ref_by_name("services/echo")) {
      auto path = actor::ActorPath::parse("services/echo").value();
      FUZZ_CHECK(wait(system::spawning(*system).path(path).spawn(std::make_unique<EchoActor>())).ok());
    }
  }

  // Waits until no request of the node runs and context 0 has drained.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (handler->running() > 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < until);  // a request that never ends
      std::this_thread::sleep_for(50us);
    }
    for (int i = 0; i < 2; ++i) {
      std::promise<void> barrier;
      asio::post(runtime::Runtime::get().executor(0), [&] { barrier.set_value(); });
      barrier.get_future().get();
    }
  }
};

Node& node() {
  static Node* made = new Node();  // lives until exit, like a node
  return *made;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// GOAWAY, last stream 0, no error.
constexpr std::uint8_t kGoaway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the server closed; the rest is not wanted
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reads and drops what the server sends until it closes; false when it has
// not closed after `limit`.
bool drain_until_closed(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uint8_t buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset by the server
  }
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  auto& n = node();
  n.ensure_actors();
  Input in(data, size);
  const bool close_early = (in.byte() & 1) != 0;
  const ByteView bytes = in.rest();

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int client = fds[1];

  std::promise<h2::ConnectionEnd> ended;
  auto end = ended.get_future();
  auto ex = runtime::Runtime::get().executor(0);
  asio::ip::tcp::socket socket(ex);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  const SocketAddr peer(asio::ip::make_address("127.0.0.1"), 40000);
  static const h2::Http2Config config;
  asio::co_spawn(ex,
                 h2::serve_connection(h2::ByteStream(std::move(socket)), n.handler, peer, config,
                                      runtime::CancellationToken()),
                 [&ended](std::exception_ptr e, h2::ConnectionEnd value) {
                   FUZZ_CHECK(!e);
                   ended.set_value(std::move(value));
                 });

  // The server's replies are drained on the side so that it never waits on a full socket.
  write_all(client, reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size());
  write_all(client, bytes.data(), bytes.size());
  if (close_early) {
    ::shutdown(client, SHUT_WR);
    FUZZ_CHECK(drain_until_closed(client, 20s));
  } else {
    write_all(client, kGoaway, sizeof kGoaway);
    if (!drain_until_closed(client, 20ms)) {
      ::shutdown(client, SHUT_WR);
      FUZZ_CHECK(drain_until_closed(client, 20s));
    }
  }
  FUZZ_CHECK(end.wait_for(20s) == std::future_status::ready);
  (void)end.get();
  ::close(client);
  n.settle();
  return 0;
}
