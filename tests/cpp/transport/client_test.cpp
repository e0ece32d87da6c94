#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/http2/stream.hpp"
#include "core/transport/http2/tls_certificates.hpp"
#include "support/async.hpp"
#include "transport/test_server.hpp"

namespace korvane::transport::http2 {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::SeenRequest;
using test::TestServer;

std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

std::string frames(const std::vector<StreamFrame>& list) { return test::frames_text(list); }

// Short limits, for the tests of the limits themselves; the request limit
// counts from before the connection is chosen, connecting included.
Http2Config quick_config(bool tls) {
  Http2Config config;
  if (tls) config.tls = TlsConfig::from_passphrase("client test").value();
  config.connect_timeout = 300ms;
  config.request_timeout = 300ms;
  return config;
}

// Limits for tests whose checks are not about time: room for a loaded machine,
// where a TLS handshake or an answer may take seconds.
Http2Config roomy_config(bool tls) {
  auto config = quick_config(tls);
  config.connect_timeout = 30s;
  config.request_timeout = 30s;
  return config;
}

// Answers by path: "/ok" 200 "pong", "/status/N" status N with body "boom"
// (or invalid UTF-8 for "/status/bad"), "/stream" a streamed reply.
Reply by_path(const SeenRequest& r) {
  if (r.path == "/ok") return Reply{200, {}, "pong"};
  if (r.path == "/accepted") return Reply{202, {}, ""};
  if (r.path == "/nocontent") return Reply{204, {}, ""};
  if (r.path == "/empty404") return Reply{404, {}, ""};
  if (r.path == "/status/bad") return Reply{500, {}, std::string("bad \xff\xfe end")};
  if (r.path.starts_with("/status/")) return Reply{std::stoi(r.path.substr(8)), {}, "boom"};
  if (r.path == "/stream") {
    return Reply{200,
                 {{"x-response-type", "stream"}},
                 frames({StreamFrame::data_frame("t1", to_bytes("a"), ""), StreamFrame::error_frame("bad item"),
                         StreamFrame::data_frame("t2", to_bytes("b"), ""), StreamFrame::end_frame()})};
  }
  if (r.path == "/stream/early" || r.path == "/stream/late") {
    // The second item comes 50 ms or 800 ms after the head.
    Reply reply{200, {{"x-response-type", "stream"}}, frames({StreamFrame::data_frame("t1", to_bytes("a"), "")})};
    const auto after = r.path == "/stream/early" ? 50ms : 800ms;
    reply.later = {{after, frames({StreamFrame::data_frame("t2", to_bytes("b"), ""), StreamFrame::end_frame()})}};
    return reply;
  }
  if (r.path == "/Stream") return Reply{200, {{"x-response-type", "Stream"}}, "raw"};
  if (r.path == "/echo") return Reply{200, {}, r.body};
  return Reply{404, {}, "no route"};
}

struct Outcome {
  bool ok = false;
  std::string value;  // reply body, or the error's display
};

template <class T>
Outcome outcome_of(const Result<T>& r) {
  if (!r.ok()) return {false, r.error().display()};
  if constexpr (std::is_same_v<T, Bytes>) {
    return {true, text_of(r.value())};
  } else {
    return {true, ""};
  }
}

TEST(Http2Client, AsksAndTellsOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto config = roomy_config(tls);
    TestServer server(by_path, config.tls);
    auto client = Http2Client::create(config);
    const std::string addr = korvane::to_string(server.addr());
    struct Case {
      const char* op;
      const char* path;
      Outcome expected;
    };
    const Case cases[] = {
        {"ask", "/ok", {true, "pong"}},
        {"ask_once", "/status/500", {false, "Runtime error: Invalid response: status 500 Internal Server Error: boom"}},
        {"ask_once", "/status/bad", {false, "Runtime error: Invalid response: status 500 Internal Server Error: bad \xEF\xBF\xBD\xEF\xBF\xBD end"}},
        {"ask_once", "/status/404", {false, "Runtime error: Invalid response: status 404 Not Found: boom"}},
        {"tell", "/accepted", {true, ""}},
        {"tell", "/ok", {true, ""}},
        {"tell", "/nocontent", {true, ""}},
        {"tell_once", "/empty404", {false, "Runtime error: Invalid response: tell status 404 Not Found to " + addr + ": "}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.op) + " " + c.path);
      Outcome got = test::run([](std::shared_ptr<Http2Client> client, SocketAddr addr, std::string op,
                                 std::string path) -> runtime::Task<Outcome> {
        if (op == "ask") co_return outcome_of(co_await client->ask(addr, path, "t", to_bytes("hi")));
        if (op == "ask_once") co_return outcome_of(co_await client->ask_once(addr, path, "t", to_bytes("hi")));
        if (op == "tell") co_return outcome_of(co_await client->tell(addr, path, "t", to_bytes("hi")));
        co_return outcome_of(co_await client->tell_once(addr, path, "t", to_bytes("hi")));
      }(client, server.addr(), c.op, c.path));
      EXPECT_EQ(got.ok, c.expected.ok);
      EXPECT_EQ(got.value, c.expected.value);
    }
    // What went on the wire, and that every request shared one pooled connection.
    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    const auto& first = seen.front().headers;
    EXPECT_EQ(first.at(":method"), "POST");
    EXPECT_EQ(first.at(":scheme"), "http");
    EXPECT_EQ(first.at(":authority"), addr);
    EXPECT_EQ(first.at("x-message-mode"), "ask");
    EXPECT_EQ(first.at("x-message-type"), "t");
    EXPECT_EQ(first.at("content-type"), "application/octet-stream");
    EXPECT_EQ(first.at("traceparent").size(), 55u);
    EXPECT_EQ(first.count("x-request-type"), 0u);
    EXPECT_EQ(seen.front().body, "hi");
    EXPECT_EQ(seen[4].headers.at("x-message-mode"), "tell");
    EXPECT_EQ(server.connections(), 1u);
    auto state = test::run(client->pool()->host_state(server.addr()));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->connections, 1u);
  }
}

TEST(Http2Client, ParsesRepliesAsMessages) {
  TestServer server(by_path);
  // A streamed reply lives for stream_timeout from its head, whatever
  // request_timeout says.
  auto config = roomy_config(false);
  config.stream_timeout = 500ms;
  auto client = Http2Client::create(config);
  struct Case {
    const char* path;
    // "type=data", "error:text" (an Other error) or "error kind:text"; one item
    // for a single reply.
    std::vector<std::string> items;
    bool single;
  };
  const Case cases[] = {
      {"/ok", {"=pong"}, true},
      {"/Stream", {"=raw"}, true},  // only the exact value selects the streamed form
      {"/stream", {"t1=a", "error:bad item", "t2=b"}, false},
      {"/stream/early", {"t1=a", "t2=b"}, false},
      // Past its lifetime the reply ends at the next chunk, which is dropped,
      // with a timeout item: the reader can tell a cut reply from a whole one.
      {"/stream/late", {"t1=a", "error request_timeout:Request timeout after 500ms"}, false},
      {"/status/500", {"error:Runtime error: Invalid response: 500 Internal Server Error - boom"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = test::run([](std::shared_ptr<Http2Client> client, SocketAddr addr,
                            std::string path) -> runtime::Task<std::pair<bool, std::vector<std::string>>> {
      auto reply = co_await client->send_message(addr, path, "t", to_bytes("x"));
      if (!reply.ok()) co_return std::pair(true, std::vector<std::string>{"error:" + reply.error().display()});
      auto& message = reply.value();
      if (message.is_single()) {
        co_return std::pair(true, std::vector<std::string>{message.msg_type() + "=" + text_of(message.data())});
      }
      std::vector<std::string> items;
      while (auto item = co_await message.as_stream()->items.recv()) {
        if (item->ok()) {
          items.push_back(item->value().msg_type() + "=" + text_of(item->value().data()));
        } else if (item->error().is_runtime() && !item->error().is(RuntimeErrorKind::Other)) {
          const auto kind = kind_name(item->error().runtime().kind());
          items.push_back("error " + std::string(kind) + ":" + item->error().inner_display());
        } else {
          items.push_back("error:" + item->error().inner_display());
        }
      }
      co_return std::pair(false, items);
    }(client, server.addr(), c.path));
    EXPECT_EQ(got.first, c.single);
    EXPECT_EQ(got.second, c.items);
  }
  // A raw ask reads a streamed reply's body whole, frames and all.
  auto raw = test::run(client->ask(server.addr(), "/stream", "t", {}));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(text_of(raw.value()), text_of(to_bytes(by_path(SeenRequest{"/stream", {}, {}}).body)));
}

TEST(Http2Client, RefusesUnsendableRequestsBeforeSending) {
  TestServer server(by_path);
  auto client = Http2Client::create(roomy_config(false));
  for (const std::string& type : {std::string("line\nfeed"), std::string("nul\0x", 5), std::string("del\x7f")}) {
    auto result = test::run(client->ask(server.addr(), "/ok", type, {}));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(RuntimeErrorKind::ProtocolError));
    EXPECT_TRUE(result.error().display().find("Failed to build request: ") != std::string::npos);
  }
  auto bad_path = test::run(client->ask(server.addr(), "/a b", "t", {}));
  EXPECT_FALSE(bad_path.ok());
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_EQ(server.connections(), 0u);
}

// A peer that is down: its refusals count once per attempt, and the backing-off
// refusal that follows is not retried, so an ask makes two attempts. The
// refusal carries the cause of the failure that opened the window.
TEST(Http2Client, DeadPeerGetsTwoAttemptsThenBacksOff) {
  const SocketAddr dead = test::closed_port();
  const std::string addr = korvane::to_string(dead);
  auto client = Http2Client::create(roomy_config(false));
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
  client->set_retry_hooks(hooks);
  auto first = test::run(client->ask(dead, "/ok", "t", {}));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is(RuntimeErrorKind::ConnectionFailed));
  EXPECT_TRUE(first.error().display().starts_with(
      "Runtime error: Connection failed to " + addr + ": Connection to " + addr +
      " is backing off due to recent errors (last failure: Connection failed to " + addr + ": "))
      << first.error().display();
  EXPECT_TRUE(first.error().display().ends_with(")")) << first.error().display();
  auto state = test::run(client->pool()->host_state(dead));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->consecutive_failures, 1u);

  // Once the window is over, one attempt is refused by the peer itself.
  std::this_thread::sleep_for(250ms);
  auto refused = test::run(client->ask_once(dead, "/ok", "t", {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("Runtime error: Connection failed to " + addr +
                                                    ": Connection failed to " + addr + ": "))
      << refused.error().display();
  EXPECT_EQ(test::run(client->pool()->host_state(dead))->consecutive_failures, 2u);
}

// A peer of another passphrase: the first ask, refused by the back-off after
// its failed handshake, tells why the handshake failed.
TEST(Http2Client, BackingOffTellsTheTlsFailureBehindIt) {
  TestServer other(by_path, TlsConfig::from_passphrase("another passphrase").value());
  auto client = Http2Client::create(roomy_config(true));
  RetryHooks hooks;
  hooks.sleep = [](std::chrono::milliseconds) -> runtime::Task<void> { co_return; };
  client->set_retry_hooks(hooks);
  auto first = test::run(client->ask(other.addr(), "/ok", "t", {}));
  ASSERT_FALSE(first.ok());
  const std::string text = first.error().display();
  EXPECT_NE(text.find("is backing off due to recent errors (last failure: Runtime error: TLS error: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  EXPECT_EQ(other.requests(), 0u);
}

// Peers that accept and then stall: every wait is bounded.
TEST(Http2Client, StallingPeersAreBoundedByTheTimeouts) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto config = quick_config(tls);
    {
      TestServer silent(by_path, config.tls, TestServer::Mode::Silent);
      // The handshake's limit runs out before the request's own.
      auto longer = config;
      longer.request_timeout = 2s;
      auto client = Http2Client::create(longer);
      const std::string addr = korvane::to_string(silent.addr());
      auto result = test::run(client->ask_once(silent.addr(), "/ok", "t", {}));
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(result.error().is(RuntimeErrorKind::ConnectionFailed));
      const std::string expected = tls ? "Runtime error: Connection failed to " + addr +
                                             ": Runtime error: TLS error: handshake timed out after 300ms"
                                       : "Runtime error: Connection failed to " + addr +
                                             ": HTTP/2 handshake failed with " + addr + ": timed out after 300ms";
      EXPECT_EQ(result.error().display(), expected);
      auto streamed = test::run(client->send_stream_request(silent.addr(), "/ok", "t", [] {
        auto [tx, rx] = runtime::channel<actor::StreamItem>(1).value();
        return std::move(rx);
      }()));
      ASSERT_FALSE(streamed.ok());
      EXPECT_TRUE(streamed.error().is(tls ? RuntimeErrorKind::TlsError : RuntimeErrorKind::ProtocolError))
          << streamed.error().display();
    }
    TestServer server(
        [](const SeenRequest& r) {
          if (r.path == "/nohead") return Reply{200, {}, "", false, true};
          return Reply{200, {}, "part", true};  // the body never ends
        },
        config.tls);
    auto client = Http2Client::create(config);
    for (const char* path : {"/nohead", "/nobody"}) {
      SCOPED_TRACE(path);
      auto result = test::run(client->ask_once(server.addr(), path, "t", {}));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().display(), "Runtime error: Request timeout after 300ms");
    }
    // Both timed-out streams were reset, and the connection still serves.
    EXPECT_TRUE(test::wait_until([&] { return server.resets() == 2; }));
    EXPECT_EQ(server.connections(), 1u);
  }
}

}  // namespace
}  // namespace korvane::transport::http2

namespace korvane::transport::http2 {
namespace {

std::string big_stream(std::size_t frames, std::size_t frame_bytes) {
  std::vector<StreamFrame> list;
  for (std::size_t i = 0; i < frames; ++i) list.push_back(StreamFrame::data_frame("big", Bytes(frame_bytes, 'x'), ""));
  return test::frames_text(list);
}

// A streamed reply dropped after its first item resets its stream and gives
// its flow-control credit back: replies that together exceed the connection
// window leave the pooled connection as usable as before.
TEST(Http2Client, DroppedStreamedRepliesGiveTheirCreditBack) {
  const std::string big = big_stream(128, 64 * 1024);  // 8 MiB, more than the connection window
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/big") return Reply{200, {{"x-response-type", "stream"}}, big, true};
    if (r.path == "/whole") return Reply{200, {}, big};
    return by_path(r);
  });
  auto client = Http2Client::create(roomy_config(false));  // 8 MiB bodies, under sanitizers too
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto first = test::run([](std::shared_ptr<Http2Client> client, SocketAddr addr) -> runtime::Task<std::string> {
      auto reply = co_await client->send_message(addr, "/big", "t", {});
      if (!reply.ok()) co_return reply.error().display();
      auto item = co_await reply.value().as_stream()->items.recv();
      if (!item || !item->ok()) co_return std::string("no item");
      co_return item->value().msg_type();
    }(client, server.addr()));
    EXPECT_EQ(first, "big");
  }
  EXPECT_TRUE(test::wait_until([&] { return server.resets() == 4; }));
  for (int i = 0; i < 200; ++i) {
    auto reply = test::run(client->ask(server.addr(), "/ok", "t", {}));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().display();
  }
  // A body larger than what is left of a window that leaked would not pass.
  auto whole = test::run(client->ask(server.addr(), "/whole", "t", {}));
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(whole.value().size(), big.size());
  EXPECT_EQ(server.connections(), 1u);
}

// Streamed replies held unread stall only their own streams: asks on the
// same connection are answered meanwhile, and the held replies, read later,
// come whole.
TEST(Http2Client, HeldStreamedRepliesLeaveTheirConnectionServing) {
  const std::string big = big_stream(128, 64 * 1024);  // 8 MiB each, more than the stream window
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/big") return Reply{200, {{"x-response-type", "stream"}}, big};
    return by_path(r);
  });
  auto client = Http2Client::create(roomy_config(false));
  std::vector<actor::Message> held;
  for (int i = 0; i < 3; ++i) {
    auto reply = test::run(client->send_message(server.addr(), "/big", "t", {}));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    held.push_back(std::move(reply).value());
  }
  for (int i = 0; i < 20; ++i) {
    auto reply = test::run(client->ask_once(server.addr(), "/ok", "t", {}));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().display();
  }
  for (auto& message : held) {
    std::size_t items = 0;
    for (;;) {
      auto item = test::run(message.as_stream()->items.recv());
      if (!item) break;
      ASSERT_TRUE(item->ok()) << item->error().display();
      EXPECT_EQ(item->value().data().size(), 64u * 1024);
      ++items;
    }
    EXPECT_EQ(items, 128u);
  }
  EXPECT_EQ(server.connections(), 1u);
}

// A streamed reply nobody reads holds what its stream window (2 MiB) lets
// in and one decoded item beside it: the peer sends no further than that.
TEST(Http2Client, AnUnreadStreamedReplyHoldsItsWindowAndOneItem) {
  const std::string big = big_stream(128, 64 * 1024);  // 8 MiB
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/big") return Reply{200, {{"x-response-type", "stream"}}, big, true};
    return by_path(r);
  });
  auto client = Http2Client::create(roomy_config(false));
  auto reply = test::run(client->send_message(server.addr(), "/big", "t", {}));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  const std::size_t window = ClientSettings{}.stream_window;
  ASSERT_TRUE(test::wait_until([&] { return server.body_bytes_sent() >= window; }));
  // Items decoded ahead of the reader would give credit back for more.
  EXPECT_FALSE(test::wait_until([&] { return server.body_bytes_sent() > window + 256 * 1024; }, 1s))
      << server.body_bytes_sent() << " bytes sent";
  // Read now, the reply comes whole.
  auto& items = reply.value().as_stream()->items;
  for (int i = 0; i < 128; ++i) {
    auto item = test::run(items.recv());
    ASSERT_TRUE(item && item->ok()) << i;
    ASSERT_EQ(item->value().data().size(), 64u * 1024);
  }
}

// Replies held unread, one item each: "/held" streams and stays open.
Reply held_or_by_path(const SeenRequest& r) {
  if (r.path == "/held") {
    return Reply{200, {{"x-response-type", "stream"}}, frames({StreamFrame::data_frame("t", to_bytes("a"), "")}), true};
  }
  return by_path(r);
}

// A connection whose peer takes no further stream takes no new request: with
// as many replies held unread as the peer allows streams, the next ask goes
// out on another connection instead of waiting for one of them to end.
TEST(Http2Client, ConnectionsWithEveryStreamHeldTakeNoNewRequests) {
  TestServer server(held_or_by_path);
  auto client = Http2Client::create(roomy_config(false));
  std::vector<actor::Message> held;
  for (int i = 0; i < 100; ++i) {  // the test server's stream limit
    auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().display();
    held.push_back(std::move(reply).value());
  }
  auto answer = test::run(client->ask_once(server.addr(), "/ok", "t", {}));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(text_of(answer.value()), "pong");
  EXPECT_EQ(server.connections(), 2u);
}

// Sends `n` asks for held replies at once, from tasks spread over the
// runtime's contexts, and returns each outcome; the replies stay held in
// `held` until the caller lets them go.
std::vector<Outcome> held_burst(const std::shared_ptr<Http2Client>& client, SocketAddr addr, std::size_t n,
                                std::vector<actor::Message>& held) {
  struct Shared {
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::vector<actor::Message> held;
  };
  auto shared = std::make_shared<Shared>();
  for (std::size_t i = 0; i < n; ++i) {
    runtime::spawn(runtime::Runtime::get().executor(i),
                   [](std::shared_ptr<Http2Client> client, SocketAddr addr,
                      std::shared_ptr<Shared> shared) -> runtime::Task<void> {
                     auto reply = co_await client->send_message(addr, "/held", "t", {});
                     std::lock_guard lock(shared->mu);
                     shared->outcomes.push_back(outcome_of(reply));
                     if (reply.ok()) shared->held.push_back(std::move(reply).value());
                   }(client, addr, shared));
  }
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(shared->mu);
        return shared->outcomes.size() == n;
      },
      20s));
  std::lock_guard lock(shared->mu);
  for (auto& message : shared->held) held.push_back(std::move(message));
  return shared->outcomes;
}

// A burst of asks whose replies are then held fills each connection up to
// the streams its peer allows and no further: no ask waits on a connection
// with no stream free, the peer gets as many pooled connections as the
// limits imply, and the asks beyond what they hold share one opened beside them.
TEST(Http2Client, BurstsOfHeldRepliesFillConnectionsUpToThePeersLimit) {
  // A hundred asks at once over the default ten connections: enough for some
  // to decide to connect while another attempt is pooling its connection.
  constexpr std::uint32_t kStreams = 10;
  constexpr std::size_t kPooled = 10;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto config = roomy_config(tls);
    // An ask put on a connection with no stream free would wait this long for
    // its head and fail.
    config.request_timeout = 5s;
    config.max_connections_per_host = kPooled;
    TestServer server(held_or_by_path, config.tls);
    server.limit_streams(kStreams);
    auto client = Http2Client::create(config);
    std::vector<actor::Message> held;
    for (const auto& outcome : held_burst(client, server.addr(), kStreams * kPooled, held)) {
      EXPECT_TRUE(outcome.ok) << outcome.value;
    }
    EXPECT_EQ(server.connections(), kPooled);
    EXPECT_EQ(test::run(client->pool()->host_state(server.addr()))->connections, kPooled);
    for (const auto& outcome : held_burst(client, server.addr(), 2, held)) EXPECT_TRUE(outcome.ok) << outcome.value;
    EXPECT_EQ(server.connections(), kPooled + 1);
    EXPECT_EQ(held.size(), kStreams * kPooled + 2);
  }
}

// A connection that had no stream free takes requests again once one of its
// held replies ends: the next request reuses it and dials nothing new.
TEST(Http2Client, AConnectionWithEveryStreamHeldServesAgainOnceOneEnds) {
  auto config = roomy_config(false);
  config.max_connections_per_host = 1;
  TestServer server(held_or_by_path);
  server.limit_streams(2);
  auto client = Http2Client::create(config);
  std::vector<actor::Message> held;
  for (int i = 0; i < 2; ++i) {
    auto reply = test::run(client->send_message(server.addr(), "/held", "t", {}));
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    held.push_back(std::move(reply).value());
  }
  held.erase(held.begin());
  ASSERT_TRUE(test::wait_until([&] { return server.resets() == 1; }));
  auto answer = test::run(client->ask_once(server.addr(), "/ok", "t", {}));
  ASSERT_TRUE(answer.ok()) << answer.error().display();
  auto again = test::run(client->send_message(server.addr(), "/held", "t", {}));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(server.connections(), 1u);
}

// A reply read whole stops at the body cap with a clear error, and the
// connection goes on serving.
TEST(Http2Client, ReplyBodiesReadWholeStopAtTheCap) {
  const std::string large(64 * 1024, 'y');
  TestServer server([&](const SeenRequest& r) {
    if (r.path == "/large") return Reply{200, {}, large};
    if (r.path == "/large500") return Reply{500, {}, large};
    return by_path(r);
  });
  auto config = roomy_config(false);
  config.max_body_size = 1000;
  auto client = Http2Client::create(config);
  for (const char* path : {"/large", "/large500"}) {
    auto result = test::run(client->ask(server.addr(), path, "t", {}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "Runtime error: Invalid response: reply body exceeds the limit of 1000 bytes");
  }
  EXPECT_EQ(server.requests(), 2u);  // not retried
  EXPECT_TRUE(test::run(client->ask(server.addr(), "/ok", "t", {})).ok());
  EXPECT_EQ(server.connections(), 1u);
}

// A stream message goes out as frames on a connection of its own, which closes
// once the exchange is over.
TEST(Http2Client, StreamMessagesTravelAsFramesOnTheirOwnConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto config = roomy_config(tls);
    TestServer server(by_path, config.tls);
    auto client = Http2Client::create(config);
    auto reply = test::run([](std::shared_ptr<Http2Client> client, SocketAddr addr) -> runtime::Task<std::string> {
      auto [tx, rx] = runtime::channel<actor::StreamItem>(8).value();
      co_await tx.send(actor::Message::single("", to_bytes("a")));
      co_await tx.send(RuntimeError::other("item failed"));
      co_await tx.send(actor::Message::single("own", to_bytes("b")));
      { auto done = std::move(tx); }
      auto message = actor::Message::from_channel("items", std::move(rx));
      auto result = co_await client->send_message_full(addr, "/echo", std::move(message));
      if (!result.ok()) co_return result.error().display();
      co_return text_of(result.value().data());
    }(client, server.addr()));
    BinaryFrameParser parser;
    parser.push(to_bytes(reply));
    auto got = parser.parse_all();
    ASSERT_EQ(got.size(), 4u) << reply;
    EXPECT_EQ(got[0].value(), StreamFrame::data_frame("items", to_bytes("a"), ""));
    EXPECT_EQ(got[1].value(), StreamFrame::error_frame("Runtime error: item failed"));
    EXPECT_EQ(got[2].value(), StreamFrame::data_frame("own", to_bytes("b"), ""));
    EXPECT_EQ(got[3].value(), StreamFrame::end_frame());
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("x-request-type"), "stream");
    EXPECT_EQ(seen[0].headers.at("x-message-mode"), "ask");
    EXPECT_EQ(seen[0].headers.at("x-message-type"), "items");
    EXPECT_EQ(server.connections(), 1u);
  }
}

TEST(Http2Client, ConnectionFailuresOfStreamingRequests) {
  auto config = roomy_config(true);
  auto other = roomy_config(true);
  other.tls = TlsConfig::from_passphrase("another passphrase").value();
  TestServer foreign(by_path, other.tls);
  const SocketAddr dead = test::closed_port();
  auto client = Http2Client::create(config);
  auto empty_items = [] {
    auto [tx, rx] = runtime::channel<actor::StreamItem>(1).value();
    return std::move(rx);
  };
  auto refused = test::run(client->send_stream_request(dead, "/echo", "t", empty_items()));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(RuntimeErrorKind::ConnectionFailed));
  // Another passphrase: a TLS failure whose detail is the handshake's own error.
  auto mismatch = test::run(client->send_stream_request(foreign.addr(), "/echo", "t", empty_items()));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is(RuntimeErrorKind::TlsError));
  EXPECT_TRUE(mismatch.error().display().starts_with("Runtime error: TLS error: Runtime error: TLS error: "))
      << mismatch.error().display();
  // The same for a pooled request: a connection failure carrying the TLS text.
  auto pooled = test::run(client->ask_once(foreign.addr(), "/ok", "t", {}));
  ASSERT_FALSE(pooled.ok());
  EXPECT_TRUE(pooled.error().is(RuntimeErrorKind::ConnectionFailed));
  EXPECT_NE(pooled.error().display().find("TLS error: "), std::string::npos) << pooled.error().display();
}

// A cancelled caller ends the retry loop where it is; nothing escapes.
TEST(Http2Client, CancelledCallerEndsTheRetryLoopQuietly) {
  using namespace boost::asio::experimental::awaitable_operators;
  const SocketAddr dead = test::closed_port();
  auto client = Http2Client::create(roomy_config(false));
  const auto index = test::run([](std::shared_ptr<Http2Client> client, SocketAddr dead) -> runtime::Task<int> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto outcome = co_await (client->ask(dead, "/ok", "t", {}) ||
                             timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return static_cast<int>(outcome.index());
  }(client, dead));
  EXPECT_EQ(index, 1);
}

// A caller cancelled while its connection attempt waits for a silent peer
// (the TLS handshake, or the peer's SETTINGS) leaves nothing behind: once the
// peer speaks, the next ask is answered, also when the peer allows one
// attempt at a time.
TEST(Http2Client, CancelledConnectionAttemptLeavesThePeerReachable) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    bool tls;
    std::size_t attempts;
  };
  const Case cases[] = {{"plain", false, 10}, {"tls", true, 10}, {"plain, one attempt at a time", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = roomy_config(c.tls);
    config.max_connections_per_host = c.attempts;
    TestServer server(by_path, config.tls);
    server.pause();
    auto client = Http2Client::create(config);
    // Index 0: the ask ended (with its outcome); 1: the time ran out first.
    auto ask_within = [&](std::chrono::milliseconds limit) {
      return test::run([](std::shared_ptr<Http2Client> client, SocketAddr addr,
                          std::chrono::milliseconds limit) -> runtime::Task<std::pair<std::size_t, Outcome>> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto raced = co_await (client->ask_once(addr, "/ok", "t", {}) ||
                               timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (raced.index() == 1) co_return std::pair<std::size_t, Outcome>{1, {}};
        co_return std::pair<std::size_t, Outcome>{0, outcome_of(std::get<0>(raced))};
      }(client, server.addr(), limit));
    };
    EXPECT_EQ(ask_within(50ms).first, 1u);
    ASSERT_TRUE(test::wait_until([&] { return server.connections() == 1; }));
    server.resume();
    auto [index, answer] = ask_within(5s);
    ASSERT_EQ(index, 0u) << "the second ask still waits";
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "pong");
    EXPECT_EQ(test::run(client->pool()->host_state(server.addr()))->consecutive_failures, 0u);
  }
}

// Many tasks on every runtime context share the client: every ask gets its
// own answer, none is lost or answered twice.
TEST(Http2Client, ConcurrentAsksFromManyTasks) {
  TestServer server(by_path);
  // Counts every request the server sees: an ask slowed past a short timeout
  // by a loaded machine would be sent again and counted twice.
  auto config = roomy_config(false);
  auto client = Http2Client::create(config);
  constexpr int kTasks = 64;
  constexpr int kPerTask = 157;  // about 10,000 in all
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn(
        runtime::Runtime::get().executor(static_cast<std::size_t>(t)),
        [](std::shared_ptr<Http2Client> client, SocketAddr addr, int t, std::atomic<int>& done,
           std::atomic<int>& wrong) -> runtime::Task<void> {
          for (int i = 0; i < kPerTask; ++i) {
            const std::string payload = std::to_string(t) + "/" + std::to_string(i);
            auto reply = co_await client->ask(addr, "/echo", "t", to_bytes(payload));
            if (!reply.ok() || text_of(reply.value()) != payload) ++wrong;
          }
          ++done;
        }(client, server.addr(), t, done, wrong)));
  }
  ASSERT_TRUE(test::wait_until([&] { return done.load() == kTasks; }, 60s));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.requests(), static_cast<std::size_t>(kTasks * kPerTask));
  std::set<std::string> bodies;
  for (const auto& r : server.seen()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kTasks * kPerTask));
}

}  // namespace
}  // namespace korvane::transport::http2

namespace korvane::transport::http2 {
namespace {

// Under TLS 1.3 the client's handshake is over before the server has judged
// the client's certificate; its refusal arrives with the first read, which the
// HTTP/2 handshake makes: a connection failure carrying the TLS text.
TEST(Http2Client, ServerRefusingTheClientCertificateFailsTheConnection) {
  auto ca = derive_ca("server side").value();
  auto stranger_ca = derive_ca("another authority").value();
  auto stranger = issue_node_certificate(stranger_ca, kTlsServerName, kCaNotBefore,
                                         std::time(nullptr) + kCertificateLifetime)
                      .value();
  auto config = roomy_config(false);
  config.tls = TlsConfig::from_certificates(ca, stranger).value();  // trusts the server, is not trusted
  TestServer server(by_path, TlsConfig::from_passphrase("server side").value());
  auto client = Http2Client::create(config);
  const std::string addr = korvane::to_string(server.addr());
  auto pooled = test::run(client->ask_once(server.addr(), "/ok", "t", {}));
  ASSERT_FALSE(pooled.ok());
  EXPECT_TRUE(pooled.error().is(RuntimeErrorKind::ConnectionFailed));
  EXPECT_TRUE(pooled.error().display().starts_with("Runtime error: Connection failed to " + addr +
                                                   ": HTTP/2 TLS handshake failed with " + addr + ": "))
      << pooled.error().display();
  EXPECT_NE(pooled.error().display().find("alert"), std::string::npos) << pooled.error().display();
  auto streamed = test::run(client->send_stream_request(server.addr(), "/echo", "t", [] {
    auto [tx, rx] = runtime::channel<actor::StreamItem>(1).value();
    return std::move(rx);
  }()));
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(streamed.error().is(RuntimeErrorKind::TlsError)) << streamed.error().display();
  EXPECT_EQ(server.requests(), 0u);
}

}  // namespace
}  // namespace korvane::transport::http2
