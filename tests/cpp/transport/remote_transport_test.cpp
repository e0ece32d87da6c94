#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/transport/http2/remote_transport.hpp"
#include "support/async.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

// Monotonic time that a test moves on by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> reader() const {
    return [offset = offset] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load()); };
  }
  void advance(std::chrono::nanoseconds d) { offset->fetch_add(d.count()); }
};

// A client that does not wait between retries; `limit` bounds the wait for
// each answer, that of a stream message included, and `connect` each
// connection's handshake.
std::shared_ptr<Http2Client> quick_client(const FakeClock& clock, std::chrono::milliseconds limit = 300ms,
                                          std::chrono::milliseconds connect = 300ms) {
  Http2Config config;
  config.connect_timeout = connect;
  config.request_timeout = limit;
  config.stream_timeout = limit;
  auto client = Http2Client::create(config, clock.reader());
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
  client->set_retry_hooks(hooks);
  return client;
}

TEST(Http2RemoteTransport, TargetsIdsAndNamedPaths) {
  auto client = Http2Client::create({});
  const auto addr = *parse_socket_addr("127.0.0.1:1");
  const auto id = actor::ActorId::parse("0000000000000000000000000000002a").value();
  EXPECT_EQ(Http2RemoteTransport::new_by_id(client, addr, id)->request_path(), "/actors/0000000000000000000000000000002a");
  const auto path = actor::ActorPath::parse("/a/b-c/d_e/").value();
  EXPECT_EQ(Http2RemoteTransport::new_named(client, addr, path)->request_path(), "/named/a/b-c/d_e");
}

// A peer that is down: each tell makes two attempts (the second is refused
// while the pool backs off), five failed tells open the breaker, the sixth is
// refused without touching the network; once the open period is over and the
// peer is back, two successes close it.
TEST(Http2RemoteTransport, BreakerOpensOnADeadPeerAndClosesWhenItIsBack) {
  FakeClock clock;
  auto client = quick_client(clock);
  const SocketAddr peer = test::closed_port();
  const std::string addr = korvane::to_string(peer);
  Http2RemoteTransport transport(client, peer, "/actors/x", clock.reader());
  auto tell = [&] { return test::run(transport.send(actor::ActorId(), "t", to_bytes("x"))); };

  auto first = tell();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is(RuntimeErrorKind::Other));
  EXPECT_TRUE(first.error().display().starts_with("Runtime error: Runtime error: Connection failed to " + addr +
                                                  ": Connection to " + addr +
                                                  " is backing off due to recent errors (last failure: "))
      << first.error().display();
  EXPECT_EQ(test::run(client->pool()->host_state(peer))->consecutive_failures, 1u);
  for (int i = 0; i < 4; ++i) {
    clock.advance(10s);  // past any backoff window: each tell reaches the closed port once
    EXPECT_FALSE(tell().ok());
  }
  EXPECT_EQ(transport.circuit_breaker().state(), CircuitState::Open);
  EXPECT_EQ(test::run(client->pool()->host_state(peer))->consecutive_failures, 5u);

  clock.advance(10s);
  auto refused = tell();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(RuntimeErrorKind::ConnectionFailed));
  EXPECT_EQ(refused.error().display(), "Runtime error: Connection failed to " + addr + ": Circuit breaker is open");
  EXPECT_EQ(test::run(client->pool()->host_state(peer))->consecutive_failures, 5u);

  TestServer back([](const SeenRequest&) { return Reply{202, {}, ""}; }, std::nullopt, TestServer::Mode::Http2,
                  peer.port());
  clock.advance(21s);  // 31 s after the opening
  EXPECT_TRUE(tell().ok());
  EXPECT_EQ(transport.circuit_breaker().state(), CircuitState::HalfOpen);
  EXPECT_TRUE(tell().ok());
  EXPECT_EQ(transport.circuit_breaker().state(), CircuitState::Closed);
  EXPECT_EQ(back.requests(), 2u);
}

// One call of the named operation ("stream": an ask of a stream message with
// no items); the caller's error text, empty on success.
runtime::Task<std::string> call(Http2RemoteTransport& t, std::string op, std::string msg_type = "t") {
  if (op == "send") {
    auto r = co_await t.send(actor::ActorId(), msg_type, {});
    co_return r.ok() ? "" : r.error().display();
  }
  if (op == "request") {
    auto r = co_await t.request(actor::ActorId(), msg_type, {});
    co_return r.ok() ? "" : r.error().display();
  }
  if (op == "stream") {
    auto channel = runtime::channel<actor::StreamItem>(1).value();
    auto message = actor::Message::from_channel(msg_type, std::move(channel.second));
    { auto no_items = std::move(channel.first); }  // the request body is the end frame alone
    auto r = co_await t.send_message(actor::ActorId(), std::move(message));
    co_return r.ok() ? "" : r.error().display();
  }
  auto r = co_await t.send_message(actor::ActorId(), actor::Message::single(msg_type, {}));
  co_return r.ok() ? "" : r.error().display();
}

// Which calls are retried: tells and raw asks on an overloaded peer are, asks
// of messages are not; every call moves the breaker by one report.
TEST(Http2RemoteTransport, RetriesPerOperation) {
  FakeClock clock;
  auto client = quick_client(clock);
  TestServer server([](const SeenRequest&) { return Reply{503, {}, "busy"}; });
  struct Case {
    const char* op;
    std::size_t attempts;
  };
  for (const Case& c : {Case{"send", 4}, Case{"request", 4}, Case{"send_message", 1}}) {
    SCOPED_TRACE(c.op);
    Http2RemoteTransport transport(client, server.addr(), "/named/a/b", clock.reader());
    const std::size_t before = server.requests();
    auto error = test::run(call(transport, c.op));
    EXPECT_EQ(server.requests() - before, c.attempts);
    EXPECT_TRUE(error.starts_with("Runtime error: Runtime error: Invalid response: ")) << error;
    EXPECT_NE(error.find("503 Service Unavailable"), std::string::npos) << error;
    EXPECT_EQ(transport.circuit_breaker().failure_count(), 1u);
  }
}

// The breaker judges the peer: an actor's own error, answered in full with
// status 500, does not count against it (six in a row leave it closed, and it
// counts as a success), while server faults still open it after five calls.
// Either way the caller sees the client's error unchanged.
TEST(Http2RemoteTransport, ActorErrorsAnsweredInFullDoNotOpenTheBreaker) {
  FakeClock clock;
  // No limit is checked here: room for a loaded machine.
  auto client = quick_client(clock, 30s, 30s);
  struct Case {
    int status;
    const char* body;
    CircuitState after_six;
  };
  const Case cases[] = {
      {500, "Actor error: Business error [400]: ValueError: bad input", CircuitState::Closed},
      {500, "Actor error: System error: boom", CircuitState::Closed},
      {500, "Runtime error: Mailbox full: a/b", CircuitState::Open},
      {500, "Internal Server Error", CircuitState::Open},
      {502, "Actor error: System error: from a proxy", CircuitState::Open},
      {503, "busy", CircuitState::Open},
  };
  for (const Case& c : cases) {
    TestServer server([&c](const SeenRequest&) { return Reply{c.status, {}, c.body}; });
    for (const std::string op : {"send", "request", "send_message"}) {
      SCOPED_TRACE(op + " " + c.body);
      Http2RemoteTransport transport(client, server.addr(), "/named/a/b", clock.reader());
      std::string error;
      for (int i = 0; i < 6; ++i) {
        error = test::run(call(transport, op));
        if (error == "Runtime error: Connection failed to " + korvane::to_string(server.addr()) +
                         ": Circuit breaker is open") {
          break;
        }
        EXPECT_TRUE(error.starts_with("Runtime error: Runtime error: Invalid response: ")) << error;
        EXPECT_NE(error.find(c.body), std::string::npos) << error;
      }
      EXPECT_EQ(to_string(transport.circuit_breaker().state()), to_string(c.after_six));
      if (c.after_six == CircuitState::Closed) {
        EXPECT_EQ(transport.circuit_breaker().failure_count(), 0u);
        EXPECT_EQ(transport.circuit_breaker().success_count(), 6u);
      }
    }
  }
}

// A half-open breaker closes on two actor errors answered in full: the peer
// is back, whatever its actor says.
TEST(Http2RemoteTransport, ActorErrorsAnsweredInFullCloseAHalfOpenBreaker) {
  FakeClock clock;
  auto client = quick_client(clock);
  auto actor_error = std::make_shared<std::atomic<bool>>(false);
  TestServer server([actor_error](const SeenRequest&) {
    if (actor_error->load()) return Reply{500, {}, "Actor error: Business error [400]: ValueError: no"};
    return Reply{500, {}, "Runtime error: Actor stopped: a/b"};
  });
  Http2RemoteTransport transport(client, server.addr(), "/named/a/b", clock.reader());
  for (int i = 0; i < 5; ++i) EXPECT_NE(test::run(call(transport, "send_message")), "");
  ASSERT_EQ(transport.circuit_breaker().state(), CircuitState::Open);
  clock.advance(31s);
  actor_error->store(true);
  EXPECT_NE(test::run(call(transport, "send_message")), "");
  EXPECT_EQ(transport.circuit_breaker().state(), CircuitState::HalfOpen);
  EXPECT_NE(test::run(call(transport, "send")), "");
  EXPECT_EQ(transport.circuit_breaker().state(), CircuitState::Closed);
}

// A peer that answers each request with the next reply of its script, the
// last one again and again.
struct ScriptedPeer {
  explicit ScriptedPeer(std::vector<Reply> script)
      : replies(std::make_shared<std::vector<Reply>>(std::move(script))),
        server([replies = replies, hits = hits](const SeenRequest&) {
          const std::size_t n = hits->fetch_add(1);
          return (*replies)[std::min(n, replies->size() - 1)];
        }) {}
  std::shared_ptr<std::vector<Reply>> replies;
  std::shared_ptr<std::atomic<std::size_t>> hits = std::make_shared<std::atomic<std::size_t>>(0);
  TestServer server;
};

// An actor's own error, answered in full, is final: no operation sends the ask
// again, so the actor runs once. The breaker hears one report per call, on the
// call's last attempt alone: what an earlier attempt said does not count.
TEST(Http2RemoteTransport, ActorErrorsAreFinalAndTheBreakerHearsTheLastAttempt) {
  FakeClock clock;
  auto client = quick_client(clock);
  const Reply actor_error{500, {}, "Actor error: System error: boom"};
  const Reply busy{503, {}, "busy"};
  Reply silent;
  silent.no_head = true;
  struct Case {
    const char* op;
    std::vector<Reply> script;
    std::size_t hits;
    bool counted_as_success;
    const char* error_holds;
  };
  const Case cases[] = {
      {"request", {actor_error}, 1, true, "500 Internal Server Error: Actor error: System error: boom"},
      {"send", {actor_error}, 1, true, "500 Internal Server Error to "},
      {"send_message", {actor_error}, 1, true, "500 Internal Server Error - Actor error: System error: boom"},
      // The ask is not sent again after the actor ran, so the silence that
      // would follow is never met.
      {"request", {actor_error, silent}, 1, true, "Actor error: System error: boom"},
      {"request", {busy, actor_error}, 2, true, "Actor error: System error: boom"},
      {"request", {busy, busy, busy, actor_error}, 4, true, "Actor error: System error: boom"},
      {"request", {busy, silent}, 4, false, "Request timeout after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " after " + std::to_string(c.script.size()) + " replies");
    ScriptedPeer peer(c.script);
    Http2RemoteTransport transport(client, peer.server.addr(), "/named/a/b", clock.reader());
    const std::string error = test::run(call(transport, c.op));
    EXPECT_NE(error.find(c.error_holds), std::string::npos) << error;
    EXPECT_EQ(peer.hits->load(), c.hits);
    EXPECT_EQ(transport.circuit_breaker().success_count(), c.counted_as_success ? 1u : 0u);
    EXPECT_EQ(transport.circuit_breaker().failure_count(), c.counted_as_success ? 0u : 1u);
  }

  // A peer that answers an actor error once and then is gone: the first call
  // counts as a success, the next one, failing on the connection, as a failure.
  auto peer = std::make_unique<ScriptedPeer>(std::vector<Reply>{actor_error});
  const SocketAddr addr = peer->server.addr();
  Http2RemoteTransport transport(client, addr, "/named/a/b", clock.reader());
  EXPECT_NE(test::run(call(transport, "request")).find("Actor error: System error: boom"), std::string::npos);
  EXPECT_EQ(transport.circuit_breaker().success_count(), 1u);
  peer.reset();
  const std::string gone = test::run(call(transport, "request"));
  EXPECT_NE(gone.find("Connection failed to " + korvane::to_string(addr)), std::string::npos) << gone;
  EXPECT_EQ(transport.circuit_breaker().success_count(), 0u);
  EXPECT_EQ(transport.circuit_breaker().failure_count(), 1u);
}

// Completes once the condition holds, looking every millisecond.
runtime::Task<void> until(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!condition()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// One call of the named operation that its caller stops awaiting as soon as
// `reached` holds: "cancelled", or how the call ended when it ended first.
runtime::Task<std::string> call_given_up(Http2RemoteTransport& t, std::string op, std::function<bool()> reached) {
  using namespace asio::experimental::awaitable_operators;
  auto the_call = call(t, std::move(op), "slow");
  auto give_up = until(std::move(reached));
  auto first = co_await (std::move(the_call) || std::move(give_up));
  if (first.index() == 1) co_return "cancelled";
  co_return "ended: " + std::get<0>(first);
}

// How a call ends decides what the breaker hears. Each ending is repeated past
// the failure threshold, then the peer is asked something it answers. A call
// its caller stops awaiting has no outcome: it reports nothing, so the breaker
// stays closed (or half open) and the ask is answered. A failure of the peer
// or of the connection is reported once per call: five open the breaker, which
// refuses the sixth call and the ask without sending them.
TEST(Http2RemoteTransport, CallsTheirCallerGivesUpOnAreNotCountedAgainstThePeer) {
  FakeClock clock;
  // The request limit is the failure of the timeout ending; calls given up
  // on must be given up before any limit, however late a loaded machine runs
  // the caller.
  auto timing_out = quick_client(clock, 100ms);
  auto roomy = quick_client(clock, 30s, 30s);

  // What the peer does with a call of type "slow"; every other call is answered.
  enum class Peer { NoAnswer, Paused, ClosedPort, ServerError };
  struct Ending {
    const char* name;
    Peer peer;
    // The caller stops awaiting each call once the peer has its request (or,
    // for a paused peer, its connection).
    bool cancel;
    bool half_open;
    CircuitState after;
  };
  const Ending endings[] = {
      {"cancelled before the reply", Peer::NoAnswer, true, false, CircuitState::Closed},
      {"cancelled while connecting", Peer::Paused, true, false, CircuitState::Closed},
      {"cancelled while half open", Peer::NoAnswer, true, true, CircuitState::HalfOpen},
      {"request timeout", Peer::NoAnswer, false, false, CircuitState::Open},
      {"connection refused", Peer::ClosedPort, false, false, CircuitState::Open},
      {"500 answer", Peer::ServerError, false, false, CircuitState::Open},
  };
  for (const Ending& e : endings) {
    for (const std::string op : {"send", "request", "send_message", "stream"}) {
      SCOPED_TRACE(std::string(e.name) + ", " + op);
      std::optional<TestServer> server;
      SocketAddr addr = test::closed_port();
      if (e.peer != Peer::ClosedPort) {
        server.emplace([peer = e.peer](const SeenRequest& seen) {
          if (seen.headers.at("x-message-type") != "slow") return Reply{200, {}, "ok"};
          if (peer == Peer::ServerError) return Reply{500, {}, "Internal Server Error"};
          Reply none;
          none.no_head = true;
          return none;
        });
        addr = server->addr();
        if (e.peer == Peer::Paused) server->pause();
      }
      const std::string refusal = "Runtime error: Connection failed to " + korvane::to_string(addr) +
                                  ": Circuit breaker is open";
      Http2RemoteTransport transport(e.cancel ? roomy : timing_out, addr, "/named/a/b", clock.reader());
      CircuitBreaker& breaker = transport.circuit_breaker();
      if (e.half_open) {
        for (int i = 0; i < 5; ++i) breaker.record_failure();
        clock.advance(31s);
        ASSERT_TRUE(breaker.can_execute());
        ASSERT_EQ(breaker.state(), CircuitState::HalfOpen);
      }

      std::vector<std::string> ends;
      for (int i = 0; i < 6; ++i) {
        if (!e.cancel) {
          ends.push_back("ended: " + test::run(call(transport, op, "slow")));
          continue;
        }
        auto seen = [&server, paused = e.peer == Peer::Paused] {
          return paused ? server->connections() : server->requests();
        };
        ends.push_back(test::run(call_given_up(transport, op, [seen, before = seen()] { return seen() > before; })));
      }
      for (std::size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        if (e.cancel) {
          EXPECT_EQ(ends[i], "cancelled");
        } else if (i < 5) {
          EXPECT_TRUE(ends[i].starts_with("ended: Runtime error: Runtime error: ")) << ends[i];
        } else {
          EXPECT_EQ(ends[i], "ended: " + refusal);
        }
      }
      EXPECT_EQ(to_string(breaker.state()), to_string(e.after));
      if (e.cancel) {
        EXPECT_EQ(breaker.failure_count(), 0u);
        EXPECT_EQ(breaker.success_count(), 0u);
      }

      if (e.peer == Peer::Paused) server->resume();
      const std::string asked = test::run(call(transport, "send_message", "fast"));
      EXPECT_EQ(asked, e.cancel ? "" : refusal);
    }
  }
}

TEST(Http2RemoteTransport, OnewayRefusesStreamsAndTellsSingles) {
  FakeClock clock;
  auto client = quick_client(clock);
  TestServer server([](const SeenRequest&) { return Reply{202, {}, ""}; });
  Http2RemoteTransport transport(client, server.addr(), "/actors/x", clock.reader());
  auto [tx, rx] = runtime::channel<actor::StreamItem>(1).value();
  auto refused = test::run(transport.send_oneway(actor::ActorId(), actor::Message::from_channel("s", std::move(rx))));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "Runtime error: Streaming not supported for fire-and-forget (use ask pattern instead)");
  EXPECT_EQ(transport.circuit_breaker().failure_count(), 0u);
  EXPECT_TRUE(test::run(transport.send_oneway(actor::ActorId(), actor::Message::single("t", to_bytes("x")))).ok());
  ASSERT_EQ(server.requests(), 1u);
  EXPECT_EQ(server.seen()[0].headers.at("x-message-mode"), "tell");
}

}  // namespace
}  // namespace korvane::transport::http2
