#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/runtime/channel.hpp"
#include "core/runtime/latch.hpp"
#include "core/transport/http2/server.hpp"
#include "core/transport/http2/stream.hpp"
#include "support/async.hpp"
#include "support/h2_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_h2.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
using actor::Message;
using actor::StreamItem;
using test::H2Reply;
using test::H2Request;
using test::H2TestClient;

Bytes frame_bytes(const StreamFrame& frame) { return frame.to_binary().value(); }
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A handler that records what reaches it and answers by the path:
//   "/echo" the message back (a stream is answered with its items as text),
//   "/stream" a reply stream of "A", a failure and "B" (type "T"),
//   "/fail" an actor error, "/slow" once `release_slow` is set, "/ignore" at once without
//   reading a streamed request, "/park" once `unpark` is set, without reading a streamed request,
//   "/length" the length of the body (of a stream, the lengths of its items and its errors as text).
class RecordingHandler final : public Http2ServerHandler {
 public:
  struct Call {
    std::string operation;
    std::string path;
    std::string msg_type;
    std::string body;
  };

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Head API: "absent" (501), "error" (500) or the reply bytes.
  std::string head_api_mode = "absent";
  std::atomic<int> gossip_count{0};
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_done{0};
  std::shared_ptr<runtime::detail::Latch> unpark = std::make_shared<runtime::detail::Latch>();
  std::shared_ptr<runtime::detail::Latch> release_slow = std::make_shared<runtime::detail::Latch>();

  runtime::Task<Result<Message>> handle_message_full(std::string path, Message message) override {
    std::string body;
    if (auto* stream = message.as_stream()) {
      if (path == "/ignore") {
        record("ask-stream", path, message.msg_type(), "");
        co_return Message::single("", to_bytes("ignored"));
      }
      if (path == "/park") {
        (void)co_await runtime::detail::Latch::wait_for(unpark, std::chrono::seconds(20));
        co_return Message::single("", to_bytes("parked"));
      }
      for (;;) {
        auto item = co_await stream->items.recv();
        if (!item) break;
        if (item->ok() && path == "/length") {
          body += "[" + std::to_string(item->value().data().size()) + "]";
        } else if (item->ok()) {
          body += "[" + item->value().msg_type() + ":" + as_string(item->value().data()) + "]";
        } else {
          body += "<" + item->error().display() + ">";
        }
      }
      record("ask-stream", path, message.msg_type(), body);
      co_return Message::single("ignored-type", to_bytes(body));
    }
    record("ask", path, message.msg_type(), as_string(message.data()));
    if (path == "/fail") co_return ActorError(UnsupportedError{"boom"});
    if (path == "/length") co_return Message::single("", to_bytes(std::to_string(message.data().size())));
    if (path == "/slow") {
      ++slow_started;
      (void)co_await runtime::detail::Latch::wait_for(release_slow, std::chrono::seconds(20));
      ++slow_done;
    }
    if (path == "/stream" || path == "/empty-stream") {
      auto [sender, receiver] = runtime::channel<StreamItem>(8).value();
      if (path == "/stream") {
        auto [unused_sender, nested] = runtime::channel<StreamItem>(1).value();
        co_await sender.send(StreamItem(Message::single("", to_bytes("A"))));
        co_await sender.send(StreamItem(RuntimeError::other("bad item")));
        co_await sender.send(StreamItem(Message::from_channel("N", std::move(nested))));
        co_await sender.send(StreamItem(Message::single("T", to_bytes("B"))));
      }
      co_return Message::from_channel("S", std::move(receiver));
    }
    co_return std::move(message);
  }
  runtime::Task<Result<Message>> handle_message_simple(std::string, std::string, Bytes) override {
    co_return RuntimeError::other("not used");
  }
  runtime::Task<Result<void>> handle_tell(std::string path, std::string msg_type, Bytes payload) override {
    record("tell", path, msg_type, as_string(payload));
    if (path == "/fail") co_return RuntimeError::actor_not_found("x");
    co_return Result<void>();
  }
  runtime::Task<Result<std::optional<Bytes>>> handle_gossip(Bytes body, SocketAddr) override {
    ++gossip_count;
    record("gossip", "", "", as_string(body));
    if (body.empty()) co_return std::optional<Bytes>();
    co_return std::optional<Bytes>(to_bytes("pong"));
  }
  runtime::Task<nlohmann::json> health_check() override { co_return nlohmann::json{{"z", 1}, {"a", "\xff"}}; }
  runtime::Task<std::string> prometheus_metrics() override { co_return "metric 1\n"; }
  runtime::Task<nlohmann::json> cluster_members() override { co_return nlohmann::json::array({"m"}); }
  runtime::Task<nlohmann::json> actors_list(bool include_all) override {
    co_return nlohmann::json{{"all", include_all}};
  }
  std::any as_any() override { return this; }
  runtime::Task<Result<std::optional<Bytes>>> handle_head_api(std::string path, std::string method,
                                                              Bytes body) override {
    record("head", path, method, as_string(body));
    if (head_api_mode == "absent") co_return std::optional<Bytes>();
    if (head_api_mode == "error") co_return RuntimeError::other("Unknown head API endpoint");
    co_return std::optional<Bytes>(to_bytes(head_api_mode));
  }

 private:
  void record(std::string op, std::string path, std::string type, std::string body) {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(op), std::move(path), std::move(type), std::move(body)});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

constexpr std::size_t kSmallBudget = 256 * 1024;
constexpr std::int64_t kSmallWindow = 65535;

class ServerTest : public ::testing::Test {
 protected:
  void start(Http2Config config = {}) {
    auto started = Http2Server::start(SocketAddr(asio::ip::make_address("127.0.0.1"), 0), handler, config, token);
    ASSERT_TRUE(started.ok()) << started.error().display();
    addr = started->local_addr();
    tls = config.tls;
  }
  // The listener has logged its end and closed once connecting is refused.
  void TearDown() override {
    token.cancel();
    if (addr.port() == 0) return;
    EXPECT_TRUE(test::run([](SocketAddr addr) -> runtime::Task<bool> {
      for (int i = 0; i < 1000; ++i) {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [ec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return true;
        co_await runtime::sleep_for(std::chrono::milliseconds(10));
      }
      co_return false;
    }(addr)));
  }

  // A server whose connections' bodies may hold 256 KiB together, with
  // stream windows of 64 KiB: a body's share counts once it passes the
  // window, and bodies read whole grow in powers of two (to 128 KiB past
  // 64 KiB). A client connected to it has sent its preface and acknowledged
  // the server's settings.
  test::raw_h2::Client& small_budget_client() {
    Http2Config config;
    config.max_body_size = kSmallBudget;
    config.initial_stream_window_size = kSmallWindow;
    start(config);
    raw_client = std::make_unique<test::raw_h2::Client>(addr);
    EXPECT_TRUE(raw_client->connected() && raw_client->send(acknowledged_preface()));
    return *raw_client;
  }

  // The preface, and the server's settings acknowledged at once: its stream
  // window applies from the start.
  static std::string acknowledged_preface() {
    return test::raw_h2::preface() + test::raw_h2::frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
  }

  // One request on a fresh connection.
  H2Reply request(H2Request request) {
    return test::run([](SocketAddr addr, std::optional<TlsConfig> tls, H2Request request) -> runtime::Task<H2Reply> {
      auto client = co_await H2TestClient::connect(addr, tls);
      if (!client) co_return H2Reply{};
      auto reply = co_await client->request(std::move(request));
      co_await client->close();
      co_return reply;
    }(addr, tls, std::move(request)));
  }

  // Writes raw bytes on a plain connection; the bytes the server sent before it closed.
  std::string raw_exchange(std::string bytes) {
    return test::run([](SocketAddr addr, std::string bytes) -> runtime::Task<std::string> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(addr, asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
      std::string seen;
      char buffer[4096];
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        seen.append(buffer, n);
      }
      co_return seen;
    }(addr, std::move(bytes)));
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::unique_ptr<test::raw_h2::Client> raw_client;
  runtime::CancellationToken token;
  SocketAddr addr;
  std::optional<TlsConfig> tls;
};

TEST_F(ServerTest, RoutesByPathAndMethod) {
  start();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string content_type;  // "" for none
  };
  const Case cases[] = {
      {"GET", "/health", 200, "{\"a\":\"\xEF\xBF\xBD\",\"z\":1}", "application/json"},
      {"GET", "/metrics", 200, "metric 1\n", "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/actors", 200, R"({"all":false})", "application/json"},
      {"GET", "/actors/", 200, R"({"all":false})", "application/json"},
      {"GET", "/actors?x=1&all=true", 200, R"({"all":true})", "application/json"},
      {"GET", "/cluster/members", 200, R"(["m"])", "application/json"},
      {"GET", "/actors/longer", 405, "Method not allowed", ""},
      {"DELETE", "/health", 405, "Method not allowed", ""},
      {"HEAD", "/health", 405, "", ""},
      {"GET", "/cluster/head/sync", 501, "Head node API not supported by this handler", ""},
      {"POST", "/fail", 500, KorvaneError(ActorError(UnsupportedError{"boom"})).display(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = request({c.method, c.path, {}, ""});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.content_type.empty()) {
      EXPECT_FALSE(reply.has_header("content-type"));
    } else {
      EXPECT_EQ(reply.headers["content-type"], c.content_type);
    }
  }
}

TEST_F(ServerTest, AsksTellsGossipAndHeadApiReachTheHandler) {
  start();
  auto ask = request({"POST", "/echo", {{"x-message-type", "greet"}}, "hello"});
  EXPECT_EQ(ask.status, 200);
  EXPECT_EQ(ask.body, "hello");
  EXPECT_EQ(ask.headers["x-response-type"], "single");
  EXPECT_EQ(ask.headers["content-type"], "application/octet-stream");

  // A POST to an operator path is an actor message like any other.
  EXPECT_EQ(request({"POST", "/health", {}, "x"}).headers["x-response-type"], "single");

  auto tell = request({"POST", "/echo", {{"x-message-mode", "tell"}, {"x-message-type", "t"}}, "told"});
  EXPECT_EQ(tell.status, 202);
  EXPECT_EQ(tell.body, "");
  auto failed_tell = request({"POST", "/fail", {{"x-message-mode", "tell"}}, ""});
  EXPECT_EQ(failed_tell.status, 500);
  EXPECT_EQ(failed_tell.body, "Runtime error: Actor not found: x");

  // Gossip ignores the mode; absent reply bytes answer an empty 200.
  auto gossip = request({"POST", "/cluster/gossip", {{"x-message-mode", "tell"}}, "ping"});
  EXPECT_EQ(gossip.status, 200);
  EXPECT_EQ(gossip.body, "pong");
  EXPECT_EQ(request({"POST", "/cluster/gossip", {}, ""}).body, "");

  handler->head_api_mode = "error";
  test::LogCapture log;
  auto head_error = request({"DELETE", "/cluster/head/x", {}, "b"});
  EXPECT_EQ(head_error.status, 500);
  EXPECT_EQ(head_error.body, "Runtime error: Unknown head API endpoint");
  EXPECT_EQ(test::count_of(log.take(), "Head API error"), 1u);
  handler->head_api_mode = "record";
  auto head = request({"POST", "/cluster/head/sync", {}, ""});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "record");

  std::vector<std::string> seen;
  for (const auto& call : handler->calls()) seen.push_back(call.operation + " " + call.path + " " + call.msg_type + " " + call.body);
  const std::vector<std::string> expected = {
      "ask /echo greet hello", "ask /health  x",          "tell /echo t told",
      "tell /fail  ",          "gossip   ping",           "gossip   ",
      "head /cluster/head/x DELETE b", "head /cluster/head/sync POST ",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(ServerTest, StreamedRequestBodyAndStreamedReply) {
  start();
  // A frame split across the body, an end frame with data (an item), and the end.
  std::string body = as_string(frame_bytes(StreamFrame::data_frame("", to_bytes("one"), "")));
  body += as_string(frame_bytes(StreamFrame::data_frame("t", to_bytes("two"), "")));
  StreamFrame ending = StreamFrame::end_frame();
  ending.data = to_bytes("three");
  body += as_string(frame_bytes(ending));
  body += as_string(frame_bytes(StreamFrame::end_frame()));
  auto reply = request({"POST", "/echo", {{"x-request-type", "stream"}, {"x-message-type", "S"}}, body});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[:one][t:two][:three]");
  ASSERT_FALSE(handler->calls().empty());
  EXPECT_EQ(handler->calls().back().msg_type, "S");

  // An error frame ends the stream with one error item, whatever follows.
  std::string failing = as_string(frame_bytes(StreamFrame::error_frame("upstream broke")));
  failing += as_string(frame_bytes(StreamFrame::data_frame("", to_bytes("late"), "")));
  auto failed = request({"POST", "/echo", {{"x-request-type", "stream"}}, failing});
  EXPECT_EQ(failed.body, "<Runtime error: upstream broke>");

  // A reply stream: one frame per item, the failure as an error frame, the end last.
  auto streamed = request({"POST", "/stream", {}, ""});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.headers["x-response-type"], "stream");
  std::string expected = as_string(frame_bytes(StreamFrame::data_frame("", to_bytes("A"), "S")));
  expected += as_string(frame_bytes(StreamFrame::error_frame("Runtime error: bad item")));
  expected += as_string(frame_bytes(StreamFrame::error_frame("Nested streams are not supported")));
  expected += as_string(frame_bytes(StreamFrame::data_frame("T", to_bytes("B"), "S")));
  expected += as_string(frame_bytes(StreamFrame::end_frame()));
  EXPECT_EQ(streamed.body, expected);
  EXPECT_EQ(request({"POST", "/empty-stream", {}, ""}).body.size(), 11u);

  // A frame whose type length runs past its end: one error item, nothing after it.
  std::string broken = as_string(frame_bytes(StreamFrame::data_frame("t", to_bytes("x"), "")));
  broken[6] = '\x7f';
  broken += as_string(frame_bytes(StreamFrame::data_frame("", to_bytes("late"), "")));
  auto decoded = request({"POST", "/echo", {{"x-request-type", "stream"}}, broken});
  EXPECT_EQ(decoded.body, "<Runtime error: Runtime error: Invalid msg_type length>");
}

// A handler that answers without reading a long streamed body: the server
// resets the request stream, so the sender stops instead of stalling on flow
// control (the client below would wait for ever otherwise).
TEST_F(ServerTest, UnreadStreamedBodyIsResetAfterTheAnswer) {
  start();
  std::string body;
  const auto frame = as_string(frame_bytes(StreamFrame::data_frame("", Bytes(1000, 'x'), "")));
  while (body.size() < 4 * 1024 * 1024) body += frame;
  auto reply = request({"POST", "/ignore", {{"x-request-type", "stream"}}, body});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ignored");
  EXPECT_EQ(reply.close_code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
}

TEST_F(ServerTest, BodiesOverTheCapAreRefusedAndTheNodeGoesOn) {
  Http2Config config;
  config.max_body_size = 64 * 1024;
  config.max_cluster_body_size = 1024;
  start(config);
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t size;
    int status;
  };
  const Case cases[] = {
      {"/echo", {}, 64 * 1024, 200},
      {"/echo", {}, 64 * 1024 + 1, 413},
      {"/echo", {}, 3 * 1024 * 1024, 413},  // far past the stream window: the rest is refused by a reset
      {"/echo", {{"x-message-mode", "tell"}}, 100 * 1024, 413},
      {"/cluster/gossip", {}, 2048, 413},
      {"/cluster/head/sync", {}, 2048, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    auto reply = request({"POST", c.path, c.headers, std::string(c.size, 'b')});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 413) {
      EXPECT_FALSE(reply.has_header("content-type"));
    }
  }
  // A partial stream frame may not grow past the cap either; a frame that
  // declares 4 GiB and then ends simply ends the stream.
  std::string huge = as_string(frame_bytes(StreamFrame::data_frame("", Bytes(70 * 1024, 'x'), "")));
  auto over = request({"POST", "/echo", {{"x-request-type", "stream"}}, huge});
  EXPECT_EQ(over.body, "<Runtime error: Stream frame exceeds 65536 bytes>");
  const std::string declared_4gib = std::string("\xff\xff\xff\xff", 4) + std::string("\x00\x00\x01", 3) + "x";
  auto refused = request({"POST", "/echo", {{"x-request-type", "stream"}}, declared_4gib});
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "<Runtime error: Stream frame exceeds 65536 bytes>");
  // A frame the body ends in the middle of simply ends the stream.
  const std::string cut_short = std::string("\x00\x00\x03\xe8", 4) + std::string("\x00\x00\x01", 3) + "x";
  auto truncated = request({"POST", "/echo", {{"x-request-type", "stream"}}, cut_short});
  EXPECT_EQ(truncated.status, 200);
  EXPECT_EQ(truncated.body, "");
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
}

TEST_F(ServerTest, RequestsOfOneConnectionRunConcurrently) {
  start();
  auto bodies = test::run([](SocketAddr addr,
                             std::shared_ptr<RecordingHandler> handler) -> runtime::Task<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto client = co_await H2TestClient::connect(addr);
    H2Request slow_request{"POST", "/slow", {}, "slow"};
    // Sent once the slow one is held in its handler, the fast one is answered
    // meanwhile; only then is the slow one let go.
    auto fast_meanwhile = [](std::shared_ptr<H2TestClient> client,
                             std::shared_ptr<RecordingHandler> handler) -> runtime::Task<std::vector<std::string>> {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (handler->slow_started.load() == 0 && std::chrono::steady_clock::now() < until) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      H2Request fast_request{"POST", "/echo", {}, "fast"};
      auto fast = co_await client->request(std::move(fast_request));
      const std::string slow_then = handler->slow_done.load() == 0 ? "slow held" : "slow done";
      handler->release_slow->set();
      co_return std::vector<std::string>{fast.body, slow_then};
    };
    auto [slow, fast] = co_await (client->request(std::move(slow_request)) && fast_meanwhile(client, handler));
    co_await client->close();
    fast.insert(fast.begin(), slow.body);
    co_return fast;
  }(addr, handler));
  EXPECT_EQ(bodies, (std::vector<std::string>{"slow", "fast", "slow held"}));
  const auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 2u);
}

TEST_F(ServerTest, ForeignBytesCloseTheConnectionAndTheServerGoesOn) {
  start();
  test::LogTail log;
  const std::string inputs[] = {
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      std::string(100, '\0'),
      // The preface, then a frame header declaring far more than the frame size allows.
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9) +
          std::string(64, 'x'),
  };
  for (const auto& input : inputs) {
    const auto seen = raw_exchange(input);
    EXPECT_EQ(seen.find("HTTP/1.1 200"), std::string::npos);
  }
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
  EXPECT_TRUE(log.wait_for("HTTP/2 connection error", 3)) << log.output();
}

TEST_F(ServerTest, MutualTls) {
  Http2Config config;
  config.tls = TlsConfig::from_passphrase("server test").value();
  config.connect_timeout = std::chrono::milliseconds(300);
  start(config);
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);

  test::LogTail log;
  // A client of another cluster, a plain client, one without a certificate, and
  // one that never finishes TLS.
  tls = TlsConfig::from_passphrase("another passphrase").value();
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 0);
  tls.reset();
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 0);
  // A TLS client that presents no certificate.
  const bool refused = test::run([](SocketAddr addr) -> runtime::Task<bool> {
    namespace ssl = asio::ssl;
    ssl::context bare(ssl::context::tls_client);
    bare.set_verify_mode(ssl::verify_none);
    ssl::stream<asio::ip::tcp::socket> stream(co_await asio::this_coro::executor, bare);
    co_await stream.next_layer().async_connect(addr, asio::use_awaitable);
    auto [handshake] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (handshake) co_return true;
    // With TLS 1.3 the client's side completes first; the refusal follows as an alert.
    char byte = 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return static_cast<bool>(ec);
  }(addr));
  EXPECT_TRUE(refused);
  const auto started = std::chrono::steady_clock::now();
  raw_exchange("");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // The accept loop goes on.
  tls = config.tls;
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
  EXPECT_TRUE(log.wait_for("Connection error", 4)) << log.output();
  EXPECT_TRUE(log.wait_for("handshake not finished within 300 ms")) << log.output();
}

TEST_F(ServerTest, CancelledTokenStopsTheListenerAndDropsConnections) {
  start();
  test::LogTail log;
  auto outcome = test::run([](SocketAddr addr, runtime::CancellationToken token) -> runtime::Task<std::pair<int, bool>> {
    auto client = co_await H2TestClient::connect(addr);
    H2Request health{"GET", "/health", {}, ""};
    auto first = co_await client->request(std::move(health));
    token.cancel();
    // The open connection is dropped without GOAWAY; a new one is refused.
    for (int i = 0; i < 500 && !client->finished(); ++i) co_await runtime::sleep_for(std::chrono::milliseconds(10));
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i) {
      refused = (co_await H2TestClient::connect(addr)) == nullptr;
      if (!refused) co_await runtime::sleep_for(std::chrono::milliseconds(10));
    }
    co_return std::pair(first.status, client->finished() && refused);
  }(addr, token));
  EXPECT_EQ(outcome.first, 200);
  EXPECT_TRUE(outcome.second);
  EXPECT_TRUE(log.wait_for("Connection cancelled")) << log.output();
  EXPECT_EQ(test::count_of(log.output(), "HTTP/2 server shutting down"), 1u);
}

// The announced header list limit holds for the list as decoded, counted as
// HTTP/2 counts it (name, value and 32 per field, pseudo-fields included): a
// list at the limit is served, one a byte longer is refused with 431 and never
// reaches the handler.
TEST_F(ServerTest, HeaderListsPastTheAnnouncedLimitAreRefused) {
  Http2Config config;
  config.max_header_list_size = 1024;
  start(config);
  // ":method" "POST", ":scheme" "http", ":authority" "127.0.0.1", ":path" "/echo", and the name "x-pad".
  const std::size_t fixed = (7 + 4 + 32) + (7 + 4 + 32) + (10 + 9 + 32) + (5 + 5 + 32) + (5 + 32);
  auto at = request({"POST", "/echo", {{"x-pad", std::string(1024 - fixed, 'p')}}, "at"});
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.body, "at");
  auto over = request({"POST", "/echo", {{"x-pad", std::string(1024 - fixed + 1, 'p')}}, "over"});
  EXPECT_EQ(over.status, 431);
  EXPECT_EQ(over.body, "Request header list exceeds 1024 bytes");
  EXPECT_FALSE(over.has_header("content-type"));
  ASSERT_EQ(handler->calls().size(), 1u);
  EXPECT_EQ(handler->calls()[0].body, "at");
}

// A small header block that decodes to far more: one 4 KB field put into the
// decoder's table, then named again by its one-byte index a hundred times. It
// is refused; the next request, which names the field once, is served on the
// same connection, whose header table the refused block still updated.
TEST_F(ServerTest, HeaderBlockThatGrowsPastTheLimitWhenDecodedIsRefused) {
  namespace raw = test::raw_h2;
  start();
  raw::Client client(addr);
  ASSERT_TRUE(client.connected());
  const std::string grown = raw::request_block("POST", "/echo") +
                            raw::hpack_literal("x-pad", std::string(4000, 'p'), true) + std::string(100, '\xbe');
  const std::string once = raw::request_block("POST", "/echo") + "\xbe";
  ASSERT_TRUE(client.send(raw::preface() + raw::headers(1, grown, true) + raw::headers(3, once, true)));
  const auto refused = client.answer(1);
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.body, "Request header list exceeds 16384 bytes");
  EXPECT_EQ(client.answer(3).status, 200);
  EXPECT_EQ(handler->calls().size(), 1u);
}

// A connection has connect_timeout from its accept to finish its opening, the
// client preface and its SETTINGS; one that has done so stays open however
// quiet it is.
TEST_F(ServerTest, ConnectionsThatNeverFinishTheirOpeningAreClosed) {
  namespace raw = test::raw_h2;
  Http2Config config;
  config.connect_timeout = std::chrono::milliseconds(300);
  start(config);
  test::LogTail log;
  raw::Client opened(addr);
  ASSERT_TRUE(opened.send(raw::preface()));
  // Nothing, half the preface, the preface without SETTINGS.
  const std::string openings[] = {"", std::string(raw::kPrefaceMagic.substr(0, 12)), std::string(raw::kPrefaceMagic)};
  std::vector<std::unique_ptr<raw::Client>> stalled;
  for (const auto& opening : openings) {
    stalled.push_back(std::make_unique<raw::Client>(addr, std::chrono::seconds(3)));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send(opening));
  }
  for (auto& client : stalled) EXPECT_TRUE(client->closed_by_server());
  EXPECT_TRUE(log.wait_for("client preface not received within 300 ms", 3)) << log.output();
  // The opened connection, accepted first, is past the limit as well by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(opened.send(raw::headers(1, raw::request_block("GET", "/health"), true)));
  EXPECT_EQ(opened.answer(1).status, 200);
}

std::uint32_t window_increment(const test::raw_h2::Frame& frame) {
  std::uint32_t value = 0;
  for (const char c : frame.payload) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value & 0x7fffffffu;
}

// Reads until the server gives a stream credit back, which it does once it
// has taken half the stream's window; false when that never comes.
bool stream_credit_back(test::raw_h2::Client& client, std::uint32_t stream) {
  while (auto next = client.read_frame()) {
    if (next->type == NGHTTP2_WINDOW_UPDATE && next->stream == stream) return true;
  }
  return false;
}


// Opens a tell whose body stays open after `body`, sent within the credit
// of the small budget's stream window.
bool open_tell(test::raw_h2::Client& client, std::uint32_t stream, const std::string& body) {
  namespace raw = test::raw_h2;
  const std::string tell = raw::request_block("POST", "/echo", {{"x-message-mode", "tell"}});
  return client.send(raw::headers(stream, tell, false)) &&
         client.send_data(stream, body, false, kSmallWindow);
}

// What the request bodies of one connection hold while they are read counts
// against the body cap together; a body that finds too little of it left
// waits, unread, until another gives its share back, rather than being
// refused.
TEST_F(ServerTest, BodiesPastTheConnectionBudgetWaitForRoom) {
  auto& client = small_budget_client();
  // The first holds 128 KiB; the second grows to 256 KiB and waits for the first.
  const std::string first(100 * 1024, 'a');
  const std::string second(160 * 1024, 'b');
  ASSERT_TRUE(open_tell(client, 1, first));
  ASSERT_TRUE(open_tell(client, 3, second));
  ASSERT_TRUE(client.send_data(1, "", true, kSmallWindow));
  EXPECT_EQ(client.answer(1).status, 202);
  ASSERT_TRUE(client.send_data(3, "", true, kSmallWindow));
  EXPECT_EQ(client.answer(3).status, 202);
  const auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, first);
  EXPECT_EQ(calls[1].body, second);
}

// Bodies that do not declare their length can all hold part of the budget
// and all want more: waiting would never end, so the last of them to find
// the budget short is refused and the others go on.
TEST_F(ServerTest, BodiesThatCouldOnlyWaitForEachOtherAreRefusedOneByOne) {
  auto& client = small_budget_client();
  // Each body holds half the budget, then wants all of it.
  const std::string half(100 * 1024, 'h');
  const std::string more(40 * 1024, 'h');
  ASSERT_TRUE(open_tell(client, 1, half));
  ASSERT_TRUE(open_tell(client, 3, half));
  ASSERT_TRUE(client.send_data(1, more, false, kSmallWindow));
  ASSERT_TRUE(client.send_data(3, more, false, kSmallWindow));
  const auto [refused_stream, refused] = client.first_answer();
  ASSERT_NE(refused_stream, 0u);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Request bodies on one connection exceed 262144 bytes");
  const std::uint32_t kept = refused_stream == 1 ? 3 : 1;
  ASSERT_TRUE(client.send_data(kept, "", true, kSmallWindow));
  EXPECT_EQ(client.answer(kept).status, 202);
  const auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body.size(), half.size() + more.size());
}

// An honest client that declares four bodies on one connection which pass the
// cap together has all of them taken, one after another.
TEST_F(ServerTest, DeclaredBodiesPastTheConnectionBudgetAreAllTaken) {
  Http2Config config;
  config.max_body_size = 1024 * 1024;
  // Bodies larger than a stream's window count against the budget.
  config.initial_stream_window_size = 65535;
  start(config);
  auto statuses = test::run([](SocketAddr addr) -> runtime::Task<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    auto client = co_await H2TestClient::connect(addr);
    const std::size_t size = 300 * 1024;
    auto tell = [&client, size](char fill) {
      return client->request(H2Request{
          "POST", "/echo", {{"x-message-mode", "tell"}, {"content-length", std::to_string(size)}},
          std::string(size, fill)});
    };
    auto [a, b, c, d] = co_await (tell('a') && tell('b') && tell('c') && tell('d'));
    co_await client->close();
    co_return std::vector<int>{a.status, b.status, c.status, d.status};
  }(addr));
  EXPECT_EQ(statuses, (std::vector<int>{202, 202, 202, 202}));
  std::size_t told = 0;
  for (const auto& call : handler->calls()) {
    if (call.operation == "tell" && call.body.size() == 300 * 1024) ++told;
  }
  EXPECT_EQ(told, 4u);
}

// A body that declares its length is checked against the cap before it is
// read; one that breaks its declaration is reset by the session.
TEST_F(ServerTest, BodiesThatDeclareTheirLength) {
  namespace raw = test::raw_h2;
  Http2Config config;
  config.max_body_size = 1024 * 1024;
  start(config);
  raw::Client client(addr);
  ASSERT_TRUE(client.connected());
  auto ask = [](std::size_t declared) {
    return raw::request_block("POST", "/echo",
                              {{"x-message-mode", "tell"}, {"content-length", std::to_string(declared)}});
  };
  const std::string body(600 * 1024, 'd');
  const std::string first = body.substr(0, 40 * 1024);
  // Two declarations of 600 KiB pass a budget of 1 MiB together, but each is
  // within the stream window of 1 MiB: both are taken at once.
  ASSERT_TRUE(client.send(acknowledged_preface() + raw::headers(1, ask(body.size()), false) +
                          raw::data(1, first, false) + raw::headers(3, ask(body.size()), false) +
                          raw::data(3, first, false)));
  ASSERT_TRUE(client.send(raw::data(1, body.substr(first.size()), true) +
                          raw::data(3, body.substr(first.size()), true)));
  EXPECT_EQ(client.answer(1).status, 202);
  EXPECT_EQ(client.answer(3).status, 202);
  // A declaration past the cap is refused before its body is read.
  ASSERT_TRUE(client.send(raw::headers(5, ask(2 * 1024 * 1024), false) + raw::data(5, first, false)));
  EXPECT_EQ(client.answer(5).status, 413);
  // Bodies longer or shorter than declared.
  ASSERT_TRUE(client.send(raw::headers(7, ask(300 * 1024), false) + raw::data(7, body.substr(0, 400 * 1024), true)));
  EXPECT_TRUE(client.answer(7).reset.has_value());
  ASSERT_TRUE(client.send(raw::headers(9, ask(400 * 1024), false) + raw::data(9, body.substr(0, 300 * 1024), true)));
  EXPECT_TRUE(client.answer(9).reset.has_value());
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
}

// The head of a stream frame of no type whose data is `data_length` bytes.
std::string frame_head(std::uint32_t data_length) {
  const std::uint32_t frame_length = 7 + data_length;
  std::string head;
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((frame_length >> shift) & 0xff);
  head += std::string("\x00\x00\x00", 3);  // no flags, no type
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((data_length >> shift) & 0xff);
  return head;
}

// The head of a POST; `declared` adds a content-length.
std::string post_block(const std::string& path, std::optional<std::size_t> declared,
                       std::vector<std::pair<std::string, std::string>> fields = {}) {
  if (declared) fields.emplace_back("content-length", std::to_string(*declared));
  return test::raw_h2::request_block("POST", path, fields);
}

// Whatever holds a connection's body budget, a small body on the same
// connection is answered at once: one no larger than a stream's window
// always finds room. A larger one waits for room, but only for the request
// timeout; then it is refused and gives its share back. What holds the
// budget: a head that declares all of it and sends nothing, an honest upload
// of all of it halfway through, a streamed request stopped within a large
// frame. Once the holder has let go, a body of the whole budget is taken.
TEST_F(ServerTest, SmallBodiesFindRoomAndOthersWaitForItAWhileOnly) {
  namespace raw = test::raw_h2;
  constexpr std::size_t kBudget = 4 * 1024 * 1024;
  Http2Config config;
  config.max_body_size = kBudget;
  config.request_timeout = std::chrono::milliseconds(300);
  start(config);
  const std::int64_t window = config.initial_stream_window_size;
  const std::vector<std::pair<std::string, std::string>> tell = {{"x-message-mode", "tell"}};
  const std::string upload(kBudget, 'u');
  const std::uint32_t frame_data = 3584 * 1024;
  struct Holder {
    std::string name;
    std::function<bool(raw::Client&)> hold;
    std::function<bool(raw::Client&)> let_go;
  };
  const Holder holders[] = {
      {"a declaration",
       [&](raw::Client& c) { return c.send(raw::headers(1, post_block("/echo", kBudget, tell), false)); },
       [&](raw::Client& c) { return c.send(raw::rst_stream(1, NGHTTP2_CANCEL)); }},
      {"an upload",
       [&](raw::Client& c) {
         return c.send(raw::headers(1, post_block("/echo", kBudget, tell), false)) &&
                c.send_data(1, std::string_view(upload).substr(0, kBudget / 2), false, window);
       },
       [&](raw::Client& c) {
         return c.send_data(1, std::string_view(upload).substr(kBudget / 2), true, window) &&
                c.answer(1).status == 202;
       }},
      {"a streamed request",
       [&](raw::Client& c) {
         return c.send(raw::headers(1, post_block("/park", std::nullopt, {{"x-request-type", "stream"}}), false)) &&
                c.send_data(1, frame_head(frame_data) + std::string(frame_data * 3 / 7, 's'), false, window);
       },
       [&](raw::Client& c) {
         handler->unpark->set();
         return c.answer(1).status == 200;
       }},
  };
  const std::string refusal = "Request bodies on one connection exceed 4194304 bytes";
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    raw::Client client(addr);
    ASSERT_TRUE(client.connected() && client.send(acknowledged_preface()));
    ASSERT_TRUE(holder.hold(client));
    // Small bodies, with and without a declared length, up to the window.
    ASSERT_TRUE(client.send(raw::headers(3, post_block("/echo", std::nullopt), false) +
                            raw::data(3, "nine byte", true) + raw::headers(5, post_block("/echo", 9), false) +
                            raw::data(5, "nine byte", true)));
    ASSERT_TRUE(client.send(raw::headers(7, post_block("/echo", window, tell), false)) &&
                client.send_data(7, std::string(window, 'w'), true, window));
    const auto undeclared = client.answer(3);
    ASSERT_EQ(undeclared.status, 200);
    EXPECT_EQ(undeclared.body, "nine byte");
    EXPECT_EQ(client.answer(5).body, "nine byte");
    EXPECT_EQ(client.answer(7).status, 202);
    // Larger bodies wait, one declared and one not, which holds a share of
    // the window's size meanwhile; both are refused after the timeout.
    ASSERT_TRUE(client.send(raw::headers(9, post_block("/echo", 2 * window, tell), false)) &&
                client.send_data(9, std::string(window / 2, 'd'), false, window));
    ASSERT_TRUE(client.send(raw::headers(11, post_block("/echo", std::nullopt, tell), false)) &&
                client.send_data(11, std::string(window * 3 / 2, 'n'), false, window));
    for (const std::uint32_t stream : {9u, 11u}) {
      const auto waited = client.answer(stream);
      EXPECT_EQ(waited.status, 413);
      EXPECT_EQ(waited.body, refusal);
    }
    // Every share has come back: the whole budget is free.
    ASSERT_TRUE(holder.let_go(client));
    ASSERT_TRUE(client.round_trip());
    ASSERT_TRUE(client.send(raw::headers(13, post_block("/echo", kBudget, tell), false)) &&
                client.send_data(13, upload, true, window));
    EXPECT_EQ(client.answer(13).status, 202);
  }
}

// Bytes counted at the edges, one request after another on one connection:
// a framed body and a body read whole at exactly the cap are taken and one
// byte more is refused; each body of the whole budget finds none of it still
// counted for the bodies before it; and the connection's credit comes back
// once for every byte the server received, taken or not.
TEST_F(ServerTest, BytesAreCountedExactlyAtTheEdges) {
  namespace raw = test::raw_h2;
  constexpr std::size_t kCap = 512 * 1024;
  Http2Config config;
  config.max_body_size = kCap;
  config.initial_stream_window_size = 65535;
  start(config);
  const std::int64_t window = config.initial_stream_window_size;
  const std::vector<std::pair<std::string, std::string>> streamed = {{"x-request-type", "stream"}};
  // A frame of `size` bytes in all, head included.
  const auto frame_of = [](std::size_t size) { return frame_head(size - 11) + std::string(size - 11, 'f'); };
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    bool whole;  // false: the first 16 KiB only, the rest never sent
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"a framed body of exactly the cap", post_block("/length", std::nullopt, streamed), frame_of(kCap), true,
       200, "[524277]"},
      {"a framed body one byte over", post_block("/length", std::nullopt, streamed), frame_of(kCap + 1), false,
       200, "<Runtime error: Stream frame exceeds 524288 bytes>"},
      {"a declared body of exactly the budget", post_block("/length", kCap), std::string(kCap, 'd'), true, 200,
       "524288"},
      {"a declared body one byte over", post_block("/length", kCap + 1), std::string(kCap + 1, 'd'), false, 413,
       "Request body exceeds 524288 bytes"},
      {"an undeclared body of exactly the cap", post_block("/length", std::nullopt), std::string(kCap, 'u'), true,
       200, "524288"},
      {"an undeclared body one byte over", post_block("/length", std::nullopt), std::string(kCap + 1, 'u'), true,
       413, "Request body exceeds 524288 bytes"},
  };
  raw::Client client(addr);
  ASSERT_TRUE(client.connected() && client.send(acknowledged_preface()));
  std::uint32_t stream = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send(raw::headers(stream, c.head, false)));
    const std::string_view sent = c.whole ? std::string_view(c.body) : std::string_view(c.body).substr(0, 16384);
    ASSERT_TRUE(client.send_data(stream, sent, c.whole, window));
    const auto answer = client.answer(stream);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    stream += 2;
  }
  // The connection's window is 1 MiB, given back in steps of at least half
  // of it: what the client may send lies within those bounds, neither short
  // of bytes never given back nor past the window by bytes given back twice.
  ASSERT_TRUE(client.round_trip());
  const std::int64_t target = Http2Config{}.initial_connection_window_size;
  EXPECT_GT(client.connection_credit(), target / 2);
  EXPECT_LE(client.connection_credit(), target);
}

// A streamed request that its handler does not read holds up its own stream
// only: the connection's credit comes back as its bytes arrive, so another
// request on the same connection sends its body and is answered meanwhile.
TEST_F(ServerTest, AnUnreadStreamedRequestLeavesTheConnectionToOthers) {
  namespace raw = test::raw_h2;
  start();
  raw::Client client(addr);
  ASSERT_TRUE(client.connected());
  // Exactly the connection window, in frames of about 1 KB.
  const std::size_t window = Http2Config{}.initial_connection_window_size;
  const auto frame = as_string(frame_bytes(StreamFrame::data_frame("", Bytes(1000, 'x'), "")));
  std::string body;
  while (body.size() + 2 * frame.size() <= window) body += frame;
  body += as_string(frame_bytes(StreamFrame::data_frame("", Bytes(window - body.size() - 11, 'y'), "")));
  ASSERT_EQ(body.size(), window);
  ASSERT_TRUE(client.send(acknowledged_preface() +
                          raw::headers(1, raw::request_block("POST", "/park", {{"x-request-type", "stream"}}), false) +
                          raw::data(1, body, false)));
  // As an honest client does, the next body goes out once the connection has credit for it.
  std::int64_t credit = 65535 - static_cast<std::int64_t>(body.size());
  while (credit < 9) {
    const auto next = client.read_frame();
    if (!next) break;
    if (next->type == NGHTTP2_WINDOW_UPDATE && next->stream == 0) credit += window_increment(*next);
  }
  EXPECT_GE(credit, 9) << "the connection window stayed shut";
  if (credit >= 9) {
    ASSERT_TRUE(client.send(raw::headers(3, raw::request_block("POST", "/echo"), false) +
                            raw::data(3, "nine byte", true)));
    const auto answer = client.answer(3);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "nine byte");
  }
  handler->unpark->set();
  EXPECT_EQ(client.answer(1).status, 200);
}

// Reads a field of /proc/self/status in kB ("VmSize", "VmRSS").
std::size_t status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// A declared length, in the head or in a stream frame's head, takes no memory
// before its bytes arrive: bodies that declare 1 GiB and send 11 bytes, and
// stream frames that declare 16 MiB of data after an 11-byte head, leave the
// process's virtual size about where it was.
TEST_F(ServerTest, DeclaredLengthsTakeNoMemoryBeforeTheirBytes) {
  namespace raw = test::raw_h2;
  Http2Config config;
  // The stream's credit comes back, in a WINDOW_UPDATE, once the server has taken the 11 bytes.
  config.initial_stream_window_size = 16;
  start(config);
  const std::string acknowledged = acknowledged_preface();
  const std::size_t before = status_kb("VmSize");
  std::vector<std::unique_ptr<raw::Client>> held;
  for (int i = 0; i < 4; ++i) {
    auto& client = *held.emplace_back(std::make_unique<raw::Client>(addr));
    ASSERT_TRUE(client.connected());
    const auto head = raw::request_block("POST", "/echo", {{"content-length", std::to_string(std::size_t{1} << 30)}});
    ASSERT_TRUE(client.send(acknowledged + raw::headers(1, head, false) + raw::data(1, std::string(11, 'x'), false)));
    ASSERT_TRUE(stream_credit_back(client, 1));
  }
  // length 16 MiB + 7, no flags, an empty type, 16 MiB of data to come.
  const std::string frame_head = std::string("\x01\x00\x00\x07\x00\x00\x00\x01\x00\x00\x00", 11);
  auto& streams = *held.emplace_back(std::make_unique<raw::Client>(addr));
  ASSERT_TRUE(streams.send(acknowledged));
  for (std::uint32_t stream = 1; stream < 2 * 64; stream += 2) {
    const auto head = raw::request_block("POST", "/echo", {{"x-request-type", "stream"}});
    ASSERT_TRUE(streams.send(raw::headers(stream, head, false) + raw::data(stream, frame_head, false)));
    ASSERT_TRUE(stream_credit_back(streams, stream));
  }
  const std::size_t after = status_kb("VmSize");
  EXPECT_LT(after, before + 512 * 1024) << "virtual size grew from " << before << " kB to " << after << " kB";
  held.clear();
  EXPECT_EQ(request({"GET", "/health", {}, ""}).status, 200);
}

// A request whose stream the peer has reset before its handler started is not
// delivered: a tell reset before its 202 was never accepted. Each request
// below is reset right behind its head or body, in the same write.
TEST_F(ServerTest, RequestsResetBeforeTheirHandlerStartsAreNotDelivered) {
  namespace raw = test::raw_h2;
  start();
  raw::Client client(addr);
  ASSERT_TRUE(client.connected());
  auto post = [](std::string type, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("x-message-type", std::move(type));
    return raw::request_block("POST", "/echo", fields);
  };
  const std::string frame = as_string(frame_bytes(StreamFrame::data_frame("", to_bytes("item"), "")));
  std::string bytes = raw::preface();
  bytes += raw::headers(1, post("reset tell", {{"x-message-mode", "tell"}}), true) + raw::rst_stream(1, NGHTTP2_CANCEL);
  bytes += raw::headers(3, post("reset ask", {}), true) + raw::rst_stream(3, NGHTTP2_CANCEL);
  bytes += raw::headers(5, post("reset body", {}), false) + raw::data(5, "body", true) + raw::rst_stream(5, NGHTTP2_CANCEL);
  bytes += raw::headers(7, post("reset stream", {{"x-request-type", "stream"}}), false) + raw::data(7, frame, false) +
           raw::rst_stream(7, NGHTTP2_CANCEL);
  bytes += raw::headers(9, post("kept", {{"x-message-mode", "tell"}}), true);
  ASSERT_TRUE(client.send(bytes));
  EXPECT_EQ(client.answer(9).status, 202);
  const auto calls = handler->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg_type, "kept");
}

// Out of file descriptors, accepting fails at once again and again: the loop
// pauses between attempts instead of spinning and flooding the log, and goes on
// once descriptors are free. Run in a child process, whose descriptors it spends.
// A request still being handled when the connection is dropped runs on to its
// end; only its response is lost.
TEST_F(ServerTest, RequestsOutliveTheirConnection) {
  start();
  auto reply = test::run([](SocketAddr addr, runtime::CancellationToken token,
                            std::shared_ptr<RecordingHandler> handler) -> runtime::Task<H2Reply> {
    using namespace asio::experimental::awaitable_operators;
    auto client = co_await H2TestClient::connect(addr);
    H2Request slow{"POST", "/slow", {}, "x"};
    // The connection is dropped once the handler has the request.
    auto cancel_once_started = [](runtime::CancellationToken token,
                                  std::shared_ptr<RecordingHandler> handler) -> runtime::Task<void> {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (handler->slow_started.load() == 0 && std::chrono::steady_clock::now() < until) {
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
      }
      token.cancel();
    };
    auto answer = co_await (client->request(std::move(slow)) && cancel_once_started(token, handler));
    co_return answer;
  }(addr, token, handler));
  EXPECT_EQ(handler->slow_started.load(), 1);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.close_code, -1);
  EXPECT_EQ(handler->slow_done.load(), 0);
  handler->release_slow->set();
  ASSERT_TRUE(test::eventually([&] { return handler->slow_done.load() != 0; }));
  EXPECT_EQ(handler->slow_done.load(), 1);
}

TEST(Http2ServerAccept, PausesAfterAFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need file descriptors";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::LogTail log;
        auto listener = Http2Server::bind(SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).value();
        const auto addr = listener.local_addr();
        // A connection waiting in the backlog, then no descriptor left to accept it with.
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        client.connect(addr);
        std::vector<int> spent;
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) spent.push_back(fd);
        runtime::CancellationToken token;
        Http2Server::serve(std::move(listener), std::make_shared<RecordingHandler>(), {}, token);
        // Once accepting has failed, half a second more without descriptors:
        // pausing between attempts, the loop logs a handful of failures, not thousands.
        const bool failed = log.wait_for("Accept error");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int fd : spent) ::close(fd);
        const bool accepted = failed && test::count_of(log.output(), "Accept error") <= 10;


        const bool served = test::run([](SocketAddr addr) -> runtime::Task<bool> {
          auto client = co_await H2TestClient::connect(addr);
          if (!client) co_return false;
          H2Request health{"GET", "/health", {}, ""};
          const auto reply = co_await client->request(std::move(health));
          co_await client->close();
          co_return reply.status == 200;
        }(addr));
        std::_Exit(accepted && served ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Http2ServerStart, BusyPortFailsWithTheSystemText) {
  auto handler = std::make_shared<RecordingHandler>();
  runtime::CancellationToken token;
  test::LogCapture log;
  auto first = Http2Server::start(SocketAddr(asio::ip::make_address("127.0.0.1"), 0), handler, {}, token);
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first->local_addr().port(), 0);
  EXPECT_NE(log.take().find("addr=127.0.0.1:" + std::to_string(first->local_addr().port())), std::string::npos);
  auto second = Http2Server::start(first->local_addr(), handler, {}, token);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().display().find("Address already in use"), std::string::npos);
  token.cancel();
}

}  // namespace
}  // namespace korvane::transport::http2
