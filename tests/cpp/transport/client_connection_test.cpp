// The client side of one connection against a hand-driven peer: what arrives
// for streams whose callers have gone.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/client_connection.hpp"
#include "support/async.hpp"
#include "support/raw_h2.hpp"

namespace korvane::transport::http2 {
namespace {

using namespace std::chrono_literals;
namespace raw_h2 = test::raw_h2;

// Socket buffers this small fill at once, so that a large request body holds
// up the client's writes while the peer does not read.
constexpr int kSmallSocketBuffer = 32 * 1024;

// A listening socket on 127.0.0.1 whose connections have small receive buffers.
struct SmallListener {
  int fd = -1;
  SocketAddr addr;
  SmallListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(fd, 1);
    socklen_t size = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size);
    addr = SocketAddr(boost::asio::ip::make_address("127.0.0.1"), ntohs(any.sin_port));
  }
  ~SmallListener() { ::close(fd); }
  // The next connection, its client preface read; -1 when none came in time.
  int accept_h2() const {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return -1;
    const int conn = ::accept(fd, nullptr, nullptr);
    std::string magic(raw_h2::kPrefaceMagic.size(), '\0');
    if (::recv(conn, magic.data(), magic.size(), MSG_WAITALL) != static_cast<ssize_t>(magic.size()) ||
        magic != raw_h2::kPrefaceMagic) {
      ::close(conn);
      return -1;
    }
    return conn;
  }
};

// A client connection whose socket has a small send buffer.
runtime::Task<std::shared_ptr<ClientConnection>> connect_small(SocketAddr addr, ClientSettings settings,
                                                               runtime::CancellationToken token) {
  boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
  socket.open(boost::asio::ip::tcp::v4());
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSmallSocketBuffer));
  co_await socket.async_connect(addr, boost::asio::use_awaitable);
  auto connection = ClientConnection::start(ByteStream(std::move(socket)), settings, token, {});
  auto ready = co_await connection->ready();
  if (!ready.ok()) co_return nullptr;
  co_return connection;
}

// A request for "/" with `body`, its reply read as `mode` says.
ClientRequest request(BodyMode mode, std::variant<Bytes, runtime::Receiver<Bytes>> body) {
  ClientRequest r;
  r.authority = "127.0.0.1";
  r.path = "/";
  r.body = std::move(body);
  r.body_mode = mode;
  return r;
}

std::string settings_entry(std::uint16_t id, std::uint32_t value) {
  std::string out;
  for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((increment >> shift) & 0xff);
  return raw_h2::frame(NGHTTP2_WINDOW_UPDATE, 0, stream, payload);
}

// The head of a DATA frame of `length` bytes, without them.
std::string data_head(std::uint32_t stream, std::size_t length) {
  return raw_h2::frame(NGHTTP2_DATA, 0, stream, std::string(length, 'x')).substr(0, 9);
}

// The hand-driven peer's side of the handshake: its SETTINGS and the
// acknowledgement of the client's. False (with `failure` set) when no client
// connected.
bool greet(raw_h2::Client& peer, std::string& failure) {
  if (!peer.connected()) {
    failure = "no connection";
    return false;
  }
  peer.send(raw_h2::frame(NGHTTP2_SETTINGS, 0, 0, "") + raw_h2::frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
  return true;
}

// A count one thread raises and another waits on.
class Count {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    ++value_;
    changed_.notify_all();
  }
  bool wait_for(std::size_t at_least, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return value_ >= at_least; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t value_ = 0;
};

// Streamed replies dropped in the middle of a DATA frame whose rest comes
// while the reset of the stream has not left the client yet (its writes are
// held up behind a large upload that the peer does not read): the connection
// goes on reading the frame it has begun, for a stream that nobody wants any
// more. That data must give its connection credit back like any other.
// Frames larger than the default make a few drops bring more than half the
// connection window that way: leaked, the client could never give credit
// back again, and the upload's reply, larger than the window, would stall.
TEST(ClientConnectionCredit, DataForDroppedStreamsGivesItsConnectionCreditBack) {
  constexpr std::size_t kDropped = 16;
  ClientSettings settings;
  settings.max_frame_size = 256 * 1024;
  const std::size_t frame_size = settings.max_frame_size;
  const std::uint32_t window = settings.connection_window;
  const std::size_t reply_size = window + window / 4;
  auto dropped_id = [](std::size_t i) { return static_cast<std::uint32_t>(2 * i + 1); };
  const std::uint32_t upload_id = dropped_id(kDropped);

  SmallListener listener;
  Count dropped;
  std::promise<void> finished;
  auto finished_seen = finished.get_future();
  // What the peer did; read once its thread has ended.
  struct PeerLog {
    std::string failure;
    std::size_t sent_after_drop = 0;
    // Upload bytes read before the first reset of a dropped stream, and after.
    std::size_t upload_before_resets = 0;
    std::size_t upload_after_resets = 0;
    bool reply_sent = false;
  } log;
  std::thread peer_thread([&] {
    raw_h2::Client peer(listener.accept_h2(), 20s);
    auto fail = [&](std::string why) { log.failure = std::move(why); };
    if (!peer.connected()) return fail("no connection");
    // Room for the whole upload at once, so that only the socket holds it up.
    peer.send(raw_h2::frame(NGHTTP2_SETTINGS, 0, 0, settings_entry(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0x7fffffff)) +
              raw_h2::frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") + window_update(0, 0x7fffffff - 65535));
    // Every request head, the upload's last; the upload's body is then left unread.
    std::set<std::uint32_t> heads;
    while (heads.size() < kDropped + 1) {
      auto frame = peer.read_frame();
      if (!frame) return fail("request heads did not come");
      if (frame->type == NGHTTP2_HEADERS) heads.insert(frame->stream);
    }
    // Each reply in turn: its head, a first piece, and one byte of a second
    // frame; the rest of that frame once the client has dropped the reply.
    const std::string stream_head =
        raw_h2::hpack_literal(":status", "200") + raw_h2::hpack_literal("x-response-type", "stream");
    for (std::size_t i = 0; i < kDropped; ++i) {
      if (!peer.send(raw_h2::headers(dropped_id(i), stream_head, false) + raw_h2::data(dropped_id(i), "first", false) +
                     data_head(dropped_id(i), frame_size) + "x")) {
        return fail("could not send a reply");
      }
      peer.count_sent(dropped_id(i), std::string_view("first").size() + 1);
      if (!dropped.wait_for(i + 1, 60s)) return fail("the client did not drop a reply");
      if (!peer.send(std::string(frame_size - 1, 'x'))) return fail("could not send the rest of a frame");
      peer.count_sent(dropped_id(i), frame_size - 1);
      log.sent_after_drop += frame_size - 1;
    }
    // Read again: the upload, and the resets that waited behind it.
    std::set<std::uint32_t> resets;
    bool upload_done = false;
    while (!upload_done || resets.size() < kDropped) {
      auto frame = peer.read_frame();
      if (!frame) return fail("the upload or the resets did not come");
      if (frame->type == NGHTTP2_RST_STREAM) resets.insert(frame->stream);
      if (frame->stream == upload_id && frame->type == NGHTTP2_DATA) {
        (resets.empty() ? log.upload_before_resets : log.upload_after_resets) += frame->payload.size();
        upload_done = (frame->flags & NGHTTP2_FLAG_END_STREAM) != 0;
      }
    }
    // The upload's reply, whole, larger than the connection window.
    peer.send(raw_h2::headers(upload_id, raw_h2::hpack_literal(":status", "200"), false));
    if (!peer.send_data(upload_id, std::string(reply_size, 'w'), true, settings.stream_window)) {
      return fail("the client gave no credit back for the reply");
    }
    log.reply_sent = true;
    // Closed only once the client has read it all.
    (void)finished_seen.wait_for(60s);
  });

  runtime::CancellationToken token;
  auto connection = test::run(connect_small(listener.addr, settings, token));
  ASSERT_TRUE(connection);
  std::vector<Exchange> replies;
  for (std::size_t i = 0; i < kDropped; ++i) {
    replies.push_back(connection->submit(request(BodyMode::StreamIfMarked, {})));
  }
  Exchange upload = connection->submit(request(BodyMode::Whole, Bytes(8 * 1024 * 1024, 'u')));
  for (std::size_t i = 0; i < kDropped; ++i) {
    // The reply's first piece, and the first byte of the frame after it: the
    // connection is in the middle of that frame when the reply goes.
    auto head = test::run(replies[i].head());
    ASSERT_TRUE(head.ok()) << head.error();
    ASSERT_TRUE(head.value().streamed);
    for (const std::string expected : {"first", "x"}) {
      auto piece = test::run(replies[i].next_piece());
      ASSERT_TRUE(piece && piece->kind == BodyPiece::Kind::Data) << i;
      ASSERT_EQ(std::string(as_text(piece->data)), expected) << i;
    }
    replies[i].reset();
    // The connection has dealt with the drop once a job sent to it after it has run.
    runtime::block_on([]() -> runtime::Task<void> { co_return; }(), connection->executor());
    dropped.raise();
  }

  auto head = test::run(upload.head(), 60s);
  Result<Bytes> body = head.ok() ? test::run(upload.body(), 60s) : Result<Bytes>(head.error());
  finished.set_value();
  peer_thread.join();
  token.cancel();
  EXPECT_EQ(log.failure, "");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body.value().size(), reply_size);
  EXPECT_TRUE(log.reply_sent);
  // The scenario: more than half the window went to dropped streams after
  // they were dropped, while the upload held up the client's writes: their
  // resets came out in the middle of it, once the peer read again.
  EXPECT_GT(log.sent_after_drop, std::size_t{window} / 2);
  EXPECT_GT(log.upload_before_resets, 0u);
  EXPECT_GT(log.upload_after_resets, 0u);
}

// Whether a stream, as it comes back, tells that the peer answered (the pool
// counts those as signs of life): a reply read to its end does, and so does
// one whose end came although this side reset the stream afterwards (its
// request body still going), or one cut by the peer closing the connection;
// a reply dropped here (its head came, its end never did) does not, nor a
// request given up before any answer.
TEST(ClientConnectionStreams, AStreamComingBackTellsWhetherThePeerAnswered) {
  SmallListener listener;
  std::promise<void> close_now;
  auto close_seen = close_now.get_future().share();
  std::string failure;
  std::thread peer_thread([&] {
    raw_h2::Client peer(listener.accept_h2(), 20s);
    if (!greet(peer, failure)) return;
    const std::string plain = raw_h2::hpack_literal(":status", "200");
    const std::string streamed = plain + raw_h2::hpack_literal("x-response-type", "stream");
    while (auto frame = peer.read_frame()) {
      if (frame->type != NGHTTP2_HEADERS) continue;
      switch (frame->stream) {
        case 1:
        case 5: peer.send(raw_h2::headers(frame->stream, plain, false) + raw_h2::data(frame->stream, "ok", true)); break;
        case 3: peer.send(raw_h2::headers(3, streamed, false) + raw_h2::data(3, "a", false)); break;
        case 9:
          peer.send(raw_h2::headers(9, streamed, false));
          (void)close_seen.wait_for(30s);
          return;
        default: break;
      }
    }
  });
  runtime::CancellationToken token;
  auto connection = test::run(connect_small(listener.addr, ClientSettings{}, token));
  ASSERT_TRUE(connection);
  std::mutex mu;
  std::vector<bool> answered;
  Count freed;
  connection->on_stream_freed([&](bool peer_answered) {
    {
      std::lock_guard lock(mu);
      answered.push_back(peer_answered);
    }
    freed.raise();
  });
  {
    auto read = connection->submit(request(BodyMode::Whole, Bytes{}));
    ASSERT_TRUE(test::run(read.head()).ok());
    EXPECT_EQ(std::string(as_text(test::run(read.body()).value())), "ok");
    ASSERT_TRUE(freed.wait_for(1, 10s));
  }
  {
    auto dropped = connection->submit(request(BodyMode::StreamIfMarked, Bytes{}));
    ASSERT_TRUE(test::run(dropped.head()).value().streamed);
  }
  ASSERT_TRUE(freed.wait_for(2, 10s));
  auto [body_tx, body_rx] = runtime::channel<Bytes>(4).value();
  {
    auto ended_first = connection->submit(request(BodyMode::Whole, std::move(body_rx)));
    ASSERT_TRUE(test::run(ended_first.head()).ok());
  }
  ASSERT_TRUE(freed.wait_for(3, 10s));
  {
    auto given_up = connection->submit(request(BodyMode::Whole, Bytes{}));
    runtime::block_on([]() -> runtime::Task<void> { co_return; }(), connection->executor());
  }
  ASSERT_TRUE(freed.wait_for(4, 10s));
  auto cut = connection->submit(request(BodyMode::StreamIfMarked, Bytes{}));
  ASSERT_TRUE(test::run(cut.head()).value().streamed);
  close_now.set_value();
  EXPECT_TRUE(freed.wait_for(5, 10s));
  peer_thread.join();
  token.cancel();
  EXPECT_EQ(failure, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(answered, (std::vector<bool>{true, false, true, false, true}));
}

// What shows that the peer still reads and answers, as the pool's pings at
// its bound count it: a PING acknowledged, or a reply the peer ended to a
// request sent after the latest PING. A reply to a request sent before that
// PING proves nothing of the peer since, however late it arrives; nor does a
// PING left unanswered.
TEST(ClientConnectionStreams, SignsOfLifeAreAcknowledgementsAndRepliesToLaterRequests) {
  SmallListener listener;
  std::string failure;
  std::thread peer_thread([&] {
    raw_h2::Client peer(listener.accept_h2(), 20s);
    if (!greet(peer, failure)) return;
    const std::string ok = raw_h2::hpack_literal(":status", "200");
    auto answer = [&](std::uint32_t stream) {
      peer.send(raw_h2::headers(stream, ok, false) + raw_h2::data(stream, "ok", true));
    };
    int pings = 0;
    bool first_pending = false;
    while (auto frame = peer.read_frame()) {
      if (frame->type == NGHTTP2_HEADERS && frame->stream == 1) first_pending = true;
      if (frame->type == NGHTTP2_HEADERS && frame->stream == 3) answer(3);
      if (frame->type == NGHTTP2_PING && (frame->flags & NGHTTP2_FLAG_ACK) == 0) {
        // The first PING goes unanswered; the second is acknowledged.
        if (++pings == 2) peer.send(raw_h2::frame(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, frame->payload));
      }
      // The reply to the request sent before the first PING comes after it.
      if (first_pending && pings >= 1) {
        answer(1);
        first_pending = false;
      }
      if (pings == 2) return;
    }
    failure = "the connection ended early";
  });
  runtime::CancellationToken token;
  auto connection = test::run(connect_small(listener.addr, ClientSettings{}, token));
  ASSERT_TRUE(connection);
  auto read = [&](Exchange& exchange) {
    auto head = test::run(exchange.head());
    if (!head.ok()) return head.error().display();
    auto body = test::run(exchange.body());
    return body.ok() ? std::string(as_text(body.value())) : body.error().display();
  };
  auto before = connection->submit(request(BodyMode::Whole, Bytes{}));
  connection->ping();
  EXPECT_EQ(read(before), "ok");
  EXPECT_EQ(connection->signs_of_life(), 0u);
  auto after = connection->submit(request(BodyMode::Whole, Bytes{}));
  EXPECT_EQ(read(after), "ok");
  EXPECT_EQ(connection->signs_of_life(), 1u);
  connection->ping();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (connection->signs_of_life() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(connection->signs_of_life(), 2u);
  peer_thread.join();
  token.cancel();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace korvane::transport::http2
