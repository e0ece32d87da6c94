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
//
// The node lives across inputs; each input gets a new connection and a new
// server session. The client side runs on the server's own runtime context, so
// an input costs the fuzzer thread one hand-off there and back, and every wait
// is on the event itself: the connection closing, the server's end, the last
// running request returning. "The server waits for bytes" is the state where
// it has taken every byte sent, no request is in the handler and the context
// has run what was queued without starting another request.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <linux/sockios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/message_handler.hpp"
#include "core/system/operations.hpp"
#include "core/system/spawn_builder.hpp"
#include "core/transport/http2/local_signal.hpp"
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

// The node's handler, counting the calls it has taken and those still running,
// and telling the harness when the last one returns. The server calls it on
// its connection's context only, context 0, where the harness waits too.
class CountingHandler final : public h2::Http2ServerHandler {
 public:
  CountingHandler(std::shared_ptr<h2::Http2ServerHandler> inner, h2::LocalSignal& news)
      : inner_(std::move(inner)), news_(news) {}

  int running() const noexcept { return running_; }
  std::uint64_t calls() const noexcept { return calls_; }

  Task<Result<Message>> handle_message_full(std::string path, Message message) override {
    Guard g(*this);
    auto r = co_await inner_->handle_message_full(std::move(path), std::move(message));
    co_return r;
  }
  Task<Result<Message>> handle_message_simple(std::string path, std::string type, Bytes payload) override {
    Guard g(*this);
    auto r = co_await inner_->handle_message_simple(std::move(path), std::move(type), std::move(payload));
    co_return r;
  }
  Task<Result<void>> handle_tell(std::string path, std::string type, Bytes payload) override {
    Guard g(*this);
    auto r = co_await inner_->handle_tell(std::move(path), std::move(type), std::move(payload));
    co_return r;
  }
  Task<Result<std::optional<Bytes>>> handle_gossip(Bytes body, SocketAddr peer) override {
    Guard g(*this);
    auto r = co_await inner_->handle_gossip(std::move(body), peer);
    co_return r;
  }
  Task<nlohmann::json> health_check() override {
    Guard g(*this);
    auto r = co_await inner_->health_check();
    co_return r;
  }
  Task<std::string> prometheus_metrics() override {
    Guard g(*this);
    auto r = co_await inner_->prometheus_metrics();
    co_return r;
  }
  Task<nlohmann::json> cluster_members() override {
    Guard g(*this);
    auto r = co_await inner_->cluster_members();
    co_return r;
  }
  Task<nlohmann::json> actors_list(bool include_all) override {
    Guard g(*this);
    auto r = co_await inner_->actors_list(include_all);
    co_return r;
  }
  std::any as_any() override { return inner_->as_any(); }
  Task<Result<std::optional<Bytes>>> handle_head_api(std::string path, std::string method, Bytes body) override {
    Guard g(*this);
    auto r = co_await inner_->handle_head_api(std::move(path), std::move(method), std::move(body));
    co_return r;
  }

 private:
  struct Guard {
    explicit Guard(CountingHandler& h) : h_(h) {
      FUZZ_CHECK(runtime::Runtime::current_index() == std::optional<std::size_t>(0));
      ++h_.calls_;
      ++h_.running_;
    }
    ~Guard() {
      if (--h_.running_ == 0) h_.news_.notify();
    }
    CountingHandler& h_;
  };
  std::shared_ptr<h2::Http2ServerHandler> inner_;
  h2::LocalSignal& news_;
  int running_ = 0;
  std::uint64_t calls_ = 0;
};

template <class T>
Task<void> expect_ok(Task<Result<T>> task) {
  auto r = co_await std::move(task);
  FUZZ_CHECK(r.ok());
}

struct Node {
  // Wakes the harness on context 0 when something it waits for happened.
  h2::LocalSignal news;
  std::shared_ptr<system::ActorSystem> system = system::ActorSystem::local();
  std::shared_ptr<CountingHandler> handler =
      std::make_shared<CountingHandler>(std::make_shared<system::SystemMessageHandler>(system), news);

  // Runs the task on context 0 and waits until it has ended and its frames
  // are gone, so that what the input allocated is freed before it returns; a
  // task that has not ended after 20 s is a hang.
  void run(Task<void> task) {
    const auto ex = runtime::Runtime::get().executor(0);
    const auto ticket = ++started_;
    asio::co_spawn(ex, std::move(task), [this, ex](std::exception_ptr e) {
      FUZZ_CHECK(!e);
      // The task's frames go when this handler returns.
      asio::post(ex, [this] {
        {
          std::lock_guard lock(mutex_);
          ++finished_;
        }
        done_.notify_one();
      });
    });
    std::unique_lock lock(mutex_);
    FUZZ_CHECK(done_.wait_for(lock, 20s, [&] { return finished_ == ticket; }));
  }

  // Puts back what a request may have stopped.
  void ensure_actors() {
    if (!system->local_actor_ref_by_name("system/core")) run(expect_ok(system::start_system_actor(*system)));
    if (!system->local_actor_ref_by_name("services/echo")) {
      auto path = actor::ActorPath::parse("services/echo").value();
      run(expect_ok(system::spawning(*system).path(path).spawn(std::make_unique<EchoActor>())));
    }
  }

 private:
  std::uint64_t started_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t finished_ = 0;
};

Node& node() {
  static Node* made = new Node();  // lives until exit, like a node
  return *made;
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// GOAWAY, last stream 0, no error.
constexpr std::uint8_t kGoaway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

using ClientSocket = asio::local::stream_protocol::socket;

// Bytes the client has sent that the server has not read yet.
int unread_by_server(ClientSocket& client) {
  int n = 0;
  FUZZ_CHECK(::ioctl(client.native_handle(), SIOCOUTQ, &n) == 0);
  return n;
}

// Reads and drops what the server sends until it closes, so that it never
// waits on a full socket.
Task<void> drain(ClientSocket& client) {
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed or reset by the server
  }
}

// Lets the rest of the context's queue run once.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// One connection to the node, from its start until the server, the client and
// every request have ended. Runs on context 0, beside the server.
Task<void> serve_one(Node& n, ByteView bytes, bool close_early) {
  auto ex = co_await asio::this_coro::executor;
  auto& handler = *n.handler;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  asio::ip::tcp::socket socket(ex);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  ClientSocket client(ex);
  client.assign(asio::local::stream_protocol(), fds[1]);

  bool ended = false;
  bool closed = false;
  const SocketAddr peer(asio::ip::make_address("127.0.0.1"), 40000);
  static const h2::Http2Config config;
  asio::co_spawn(ex,
                 h2::serve_connection(h2::ByteStream(std::move(socket)), n.handler, peer, config,
                                      config.connect_timeout, runtime::CancellationToken()),
                 [&](std::exception_ptr e, h2::ConnectionEnd) {
                   FUZZ_CHECK(!e);
                   ended = true;
                   n.news.notify();
                 });
  asio::co_spawn(ex, drain(client), [&](std::exception_ptr e) {
    FUZZ_CHECK(!e);
    closed = true;
    n.news.notify();
  });

  // The whole input goes out at once; a server that has closed refuses the rest.
  std::array<asio::const_buffer, 3> out{asio::buffer(kPreface), asio::buffer(bytes.data(), bytes.size()),
                                        asio::const_buffer()};
  if (!close_early) out[2] = asio::buffer(kGoaway);
  auto [ec, sent] = co_await asio::async_write(client, out, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)sent;

  if (!close_early) {
    // Wait for the server to close, or to wait for bytes: everything sent
    // taken, no request in the handler, and three turns of the queue in which
    // no request started.
    int quiet_turns = 0;
    auto calls = handler.calls();
    while (!closed && quiet_turns < 3) {
      if (handler.running() > 0) {
        quiet_turns = 0;
        co_await n.news.wait();
        continue;
      }
      const bool quiet = unread_by_server(client) == 0 && handler.calls() == calls;
      calls = handler.calls();
      quiet_turns = quiet ? quiet_turns + 1 : 0;
      co_await yield();
    }
  }
  if (!closed) {
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  // The server ends the session, the connection closes, and every request
  // returns from the handler, also those that start in the turns of the
  // queue after the end.
  for (;;) {
    while (!ended || !closed || handler.running() > 0) co_await n.news.wait();
    const auto calls = handler.calls();
    co_await yield();
    co_await yield();
    if (handler.running() == 0 && handler.calls() == calls) break;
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
  n.run(serve_one(n, in.rest(), close_early));
  return 0;
}
