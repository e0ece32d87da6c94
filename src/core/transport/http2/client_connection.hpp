// The calling side of one HTTP/2 connection: an nghttp2 client session on the
// shared connection core, carrying any number of concurrent requests.
//
// Threading: the session lives on the executor of the socket it was opened on.
// submit() may be called from any task on any context; it hands the request
// over to the connection's context. Each request's caller gets an Exchange
// that delivers the response head and then the body, and whose destruction
// resets a stream that has not finished, so that no flow-control credit stays
// behind on the connection.
//
// Body delivery is decided when the head arrives: read whole (the connection
// collects the body, gives credit back at once and refuses more than the
// cap, and hands head and body over together once the body is complete), or
// streamed (the head is handed over at once, then each DATA chunk as it
// comes; its connection credit goes back on arrival and its stream credit
// when the caller takes it, so that a slow reader holds up its own stream and
// never the connection).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/task.hpp"
#include "core/transport/http2/connection.hpp"

namespace korvane::transport::http2 {

// What the client announces in its SETTINGS and connection window.
struct ClientSettings {
  std::uint32_t connection_window = 5 * 1024 * 1024;
  std::uint32_t stream_window = 2 * 1024 * 1024;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body comes chunk by chunk (next_chunk) rather than whole (body).
  bool streamed = false;

  // The first value of the header (names are lower case); absent when missing.
  std::optional<std::string_view> header(std::string_view name) const;
  bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

// One piece of a response body.
struct BodyPiece {
  enum class Kind { Data, Trailers, Error };
  Kind kind = Kind::Data;
  Bytes data;
  // For Error: why the body ended early (IoError, or InvalidResponse for a
  // body over the cap).
  std::optional<KorvaneError> failure;
};

// What the caller's head wait receives: the head and, for a body read whole,
// the body too, so that an ask is woken once for its whole reply.
struct ResponseArrival {
  ResponseHead head;
  std::optional<Result<Bytes>> whole_body;
  // The pieces of a streamed body.
  std::optional<runtime::Receiver<BodyPiece>> pieces;
  // Nothing of the stream is left on the connection: no reset is needed.
  bool finished = false;
};

// How the response body of a request is to be delivered.
enum class BodyMode {
  Whole,           // always collected whole
  StreamIfMarked,  // streamed when a 2xx head says "x-response-type: stream"
};

// How many streams of a connection are taken, and who hears of one coming
// back (the pool, so that a request waiting for a stream can take it).
struct StreamCount {
  std::atomic<std::uint32_t> taken{0};
  // Set before the connection's first stream is taken; runs on the thread
  // that gives the stream back, with no lock of the connection held. Told
  // whether the peer had answered the stream (its response head had come and
  // this side had not ended the stream itself).
  std::function<void(bool answered)> freed;
  // Streams whose streamed reply has begun (its head came) and goes on: held
  // replies. Counted before the stream is given back.
  std::atomic<std::uint32_t> held{0};
  // Set with `freed`; runs on the connection's context once a streamed reply
  // begins and every stream the peer allows carries one.
  std::function<void()> all_held;
};

// A place for one stream on a connection. It is taken when a request is
// meant for the connection, before the request reaches it, and given back
// once: when the request's stream closes, or when the request never opens
// one. Counted from the choice of the connection, the places taken never lag
// behind a burst of requests still on their way to it.
class StreamSlot {
 public:
  StreamSlot() = default;
  StreamSlot(StreamSlot&&) noexcept = default;
  StreamSlot& operator=(StreamSlot&& other) noexcept {
    if (this != &other) {
      give_back();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  ~StreamSlot() { give_back(); }

  explicit operator bool() const noexcept { return count_ != nullptr; }
  // `answered`: the peer had answered the stream's request.
  void give_back(bool answered = false) noexcept {
    if (count_) {
      auto count = std::move(count_);
      count->taken.fetch_sub(1, std::memory_order_acq_rel);
      if (count->freed) count->freed(answered);
    }
  }

 private:
  friend class ClientConnection;
  explicit StreamSlot(std::shared_ptr<StreamCount> count) : count_(std::move(count)) {}
  std::shared_ptr<StreamCount> count_;
};

struct ClientRequest {
  // The stream's place on the connection; submit takes one when empty.
  StreamSlot slot;
  std::string authority;
  std::string path;
  // Regular headers after the pseudo-headers, names lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // One buffer, or chunks that end when every sender is gone.
  std::variant<Bytes, runtime::Receiver<Bytes>> body;
  BodyMode body_mode = BodyMode::Whole;
  // Largest body collected whole; more resets the stream with an error.
  std::size_t max_body_size = std::size_t{1} << 30;
  // Limits on the wait for the head, counted from the hand-over, and on a body
  // read whole, counted from the head; a request past one fails with
  // RequestTimeout and its stream is reset.
  std::optional<std::chrono::nanoseconds> head_timeout;
  std::optional<std::chrono::nanoseconds> body_timeout;
  // With head_timeout: the instant the head is due by, when the limit counts
  // from before the hand-over (time spent waiting for a stream included).
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
};

class ClientConnection;

namespace detail {
struct ClientStream;
}

// The caller's side of one request.
class Exchange {
 public:
  Exchange(Exchange&&) noexcept = default;
  // Not assignable: an exchange overwritten while live would leave its stream
  // taken. Move one into a fresh place instead.
  Exchange& operator=(Exchange&&) = delete;
  ~Exchange();

  // The response head. A failure before it is a ProtocolError
  // "Request failed: {}". Call once.
  runtime::Task<Result<ResponseHead>> head();
  // The whole body, for a head that is not streamed. A body over the cap is an
  // InvalidResponse; a connection or stream failure an IoError.
  // (Not for streamed heads: their pieces come through next_piece.)
  runtime::Task<Result<Bytes>> body();
  // The next piece of a streamed body; nothing at its end.
  runtime::Task<std::optional<BodyPiece>> next_piece();
  // Abandons the request: an unfinished stream is reset and its credit returned.
  void reset() noexcept;

 private:
  friend class ClientConnection;
  Exchange(std::shared_ptr<ClientConnection> connection, std::shared_ptr<detail::ClientStream> stream,
           runtime::OneshotReceiver<Result<ResponseArrival>> head)
      : connection_(std::move(connection)), stream_(std::move(stream)), head_(std::move(head)) {}

  std::shared_ptr<ClientConnection> connection_;
  std::shared_ptr<detail::ClientStream> stream_;
  runtime::OneshotReceiver<Result<ResponseArrival>> head_;
  // The pieces of a streamed body, from the head on.
  std::optional<runtime::Receiver<BodyPiece>> body_;
  // A body read whole, delivered with the head.
  std::optional<Result<Bytes>> whole_;
  bool done_ = false;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  // What the driver task logs at DEBUG when the connection ends with an error
  // (with the field `error`) or is cancelled; empty messages log nothing.
  struct DriverLog {
    std::string_view target;
    std::string_view failed;
    std::string_view cancelled;
  };

  // Starts the client session on `stream`: queues the preface, SETTINGS and
  // the connection window, and starts the driver task on the stream's
  // executor, which runs until the connection ends or `token` is cancelled.
  // The returned handle is the connection's request sender: once every copy
  // of it is gone, the connection finishes the exchanges under way and closes.
  // `closed`, when given, runs on the connection's context once it has ended.
  static std::shared_ptr<ClientConnection> start(ByteStream stream, const ClientSettings& settings,
                                                 runtime::CancellationToken token, DriverLog log,
                                                 std::function<void()> closed = {});

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection();

  // Completes once the peer's SETTINGS have arrived (the HTTP/2 handshake), or
  // with the reason the connection ended first.
  runtime::Task<Result<void>> ready();

  // Hands the request over to the connection; never waits.
  Exchange submit(ClientRequest request);

  // True once the connection ended, failed, was told to go away, or has
  // nearly used up its stream ids: no new request should be given to it.
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // A place for one more stream, unless every stream the peer allows is open
  // or taken by a request on its way here (replies held unread, say): a
  // request given this connection then would wait for one of them to end.
  std::optional<StreamSlot> take_stream() noexcept;
  bool is_full() const noexcept {
    return streams_taken() >= peer_streams_.load(std::memory_order_acquire);
  }
  // Streams open or taken, for tests and diagnostics.
  std::uint32_t streams_taken() const noexcept { return taken_->taken.load(std::memory_order_acquire); }
  // Streams carrying a streamed reply that has begun and not ended.
  std::uint32_t streams_held() const noexcept { return taken_->held.load(std::memory_order_acquire); }
  // Open, and every stream the peer allows carries a streamed reply that has
  // begun: nothing on it is a request still waiting for its answer.
  bool all_held() const noexcept {
    const std::uint32_t limit = peer_streams_.load(std::memory_order_acquire);
    return !is_closed() && limit != 0 && streams_held() >= limit;
  }
  // How many streams the peer allows at once.
  std::uint32_t peer_streams() const noexcept { return peer_streams_.load(std::memory_order_acquire); }
  // Runs `hook` whenever a stream given out by take_stream comes back, telling
  // whether the peer had answered it (and this side had not ended it). Set
  // once, before the first take_stream; the hook must not give back a stream.
  void on_stream_freed(std::function<void(bool answered)> hook) { taken_->freed = std::move(hook); }
  // Runs `hook` on the connection's context whenever a streamed reply begins
  // and leaves every stream carrying one (all_held). Set once, with
  // on_stream_freed.
  void on_all_held(std::function<void()> hook) { taken_->all_held = std::move(hook); }
  // Ends the connection at once.
  void close();
  // Sends the peer a PING; nothing once the connection has ended.
  void ping();
  // Signs so far that the peer still reads and answers: PINGs it acknowledged,
  // and replies it ended to requests sent after the latest PING (nothing sent
  // before that PING, however late it arrives, proves the peer read it).
  std::uint64_t signs_of_life() const noexcept { return signs_of_life_.load(std::memory_order_acquire); }

  const runtime::Executor& executor() const noexcept { return executor_; }

  // Makes `next` (odd, above every id used so far) the id of the next stream:
  // for tests of a connection near the end of its ids.
  void skip_stream_ids(std::int32_t next);

 private:
  friend class Exchange;
  struct Callbacks;
  struct SenderHold;

  ClientConnection(ByteStream stream, const ClientSettings& settings);
  static runtime::Task<void> drive(std::shared_ptr<ClientConnection> self, runtime::CancellationToken token,
                                   DriverLog log);

  // On the connection's context.
  void open_stream(std::shared_ptr<detail::ClientStream> stream, ClientRequest request);
  void abandon(const std::shared_ptr<detail::ClientStream>& stream);
  void give_credit(const std::shared_ptr<detail::ClientStream>& stream, std::size_t n);
  // Fails the stream at `at`, reporting `limit`.
  void arm(const std::shared_ptr<detail::ClientStream>& stream, std::chrono::steady_clock::time_point at,
           std::chrono::nanoseconds limit);
  void expire(detail::ClientStream& stream, std::chrono::nanoseconds limit);
  // Ends an open stream here: RST_STREAM, and its credit back.
  void cancel_stream(detail::ClientStream& stream);
  void finish_all(const std::string& reason);
  // A streamed reply has begun on the stream and goes on: it counts as held.
  void note_held(detail::ClientStream& stream);
  // Gives the stream's place back as it closes: a held reply first stops
  // counting as held.
  void release_stream(detail::ClientStream& stream);
  // Reads the peer's limit on concurrent streams from its SETTINGS.
  void note_peer_streams();
  // Every request sender is gone: close once no stream is open.
  void release_sender();
  void close_if_drained();
  static runtime::Task<void> pump_body(std::shared_ptr<ClientConnection> self,
                                       std::shared_ptr<detail::ClientStream> stream, runtime::Receiver<Bytes> chunks);

  runtime::Executor executor_;
  std::shared_ptr<Connection> connection_;
  std::unordered_map<std::int32_t, std::shared_ptr<detail::ClientStream>> streams_;
  std::atomic<bool> closed_{false};
  // Streams taken (StreamSlot), and how many the peer allows at once.
  const std::shared_ptr<StreamCount> taken_ = std::make_shared<StreamCount>();
  std::atomic<std::uint32_t> peer_streams_{0};
  std::atomic<std::uint64_t> signs_of_life_{0};
  // PINGs sent so far; on the connection's context.
  std::uint64_t pings_sent_ = 0;
  bool ended_ = false;
  bool draining_ = false;
  std::string end_reason_;
  std::function<void()> closed_hook_;
  std::optional<runtime::OneshotSender<Result<void>>> ready_tx_;
  std::optional<runtime::OneshotReceiver<Result<void>>> ready_rx_;
};

}  // namespace korvane::transport::http2
