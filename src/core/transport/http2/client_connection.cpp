/*
 * Drives one HTTP/2 client session with nghttp2 over a byte stream: callers submit POST requests
 * from outside the connection's context and get an Exchange, while every touch of the session and
 * of a request's ClientStream is dispatched onto the connection's executor. submit reserves a
 * stream slot and a head channel, then open_stream builds the headers, feeds the body through
 * read_request_body (one buffer, or chunks queued by pump_body) and arms the head deadline. The
 * session callbacks assemble the head, then either collect a whole body into it or push pieces
 * through a channel, and give back the slot on close. The Exchange reads the head from its
 * oneshot, then the body whole or piece by piece, returning stream credit as pieces are taken;
 * dropping it early resets the stream through abandon. start hands out a pointer whose last copy
 * marks the connection draining, and drive fails whatever is left when the session ends.
 */
#include "core/transport/http2/client_connection.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/buffer_pool.hpp"
#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/http2/protocol.hpp"

namespace korvane::transport::http2 {
namespace asio = boost::asio;

namespace detail {

// One request's state on the connection's context.
struct ClientStream {
  // Stays -1 until open_stream gets an id from nghttp2; cancel_stream sends no reset while it is
  // negative.
  std::int32_t id = -1;
  // Given back when the stream closes, or when it is never opened.
  StreamSlot slot;
  // Whole collects the body into `collected`; StreamIfMarked streams it only when a success head
  // carries x-response-type: stream.
  BodyMode mode = BodyMode::Whole;
  // Bound on a body read whole: one that would pass it fails and its stream is reset with CANCEL.
  std::size_t max_body_size = 0;

  // The caller's wait for the head (and a body read whole).
  std::optional<runtime::OneshotSender<Result<ResponseArrival>>> head_tx;
  // The pieces of a streamed body, once the head has said so.
  std::optional<runtime::Sender<BodyPiece>> body_tx;
  ResponseHead head;
  bool head_done = false;
  // The peer has sent the end of its reply.
  bool peer_ended = false;
  // PINGs the connection had sent when the request was handed to it.
  std::uint64_t pings_before = 0;
  bool streamed = false;
  // Counted among the connection's held replies.
  bool held = false;
  // Set on close, reset or abandon; open_stream, pump_body and the timers check it before touching
  // the session.
  bool closed = false;
  Bytes collected;
  // Streamed bytes handed to the caller whose stream credit has not gone
  // back yet (their connection credit went back as they arrived).
  std::size_t uncredited = 0;

  // The request body: one buffer, or chunks fed by pump_body.
  bool chunked = false;
  Bytes single;
  // Position in `single`, or in the front chunk; set back to 0 each time a chunk is used up.
  std::size_t offset = 0;
  std::deque<Bytes> chunks;
  bool chunks_finished = false;
  // Never expires by itself: wake_pump cancels it so pump_body resumes once the queued chunks are
  // sent or the stream closes.
  std::optional<asio::steady_timer> room;

  // The running time limit: on the head, then on a body read whole.
  std::optional<asio::steady_timer> deadline;
  // Armed only when a non-streamed head arrives without END_STREAM, from that moment.
  std::optional<std::chrono::nanoseconds> body_timeout;
  // Which arming a firing timer belongs to: a late handler of an earlier one does nothing.
  std::uint64_t deadline_generation = 0;

  // The oneshot sender is consumed and cleared, so only the first failure or arrival reaches the
  // caller.
  void fail_head(KorvaneError error) {
    if (head_tx) std::move(*head_tx).send(std::move(error));
    head_tx.reset();
  }
  // Whether the stream, as it closes, tells that the peer answered: its head
  // came, and the peer ended the reply or this side did not end the stream
  // (a reply dropped or timed out here says nothing of the peer now, however
  // long ago its head came).
  bool answered() const noexcept { return head_done && (peer_ended || !closed); }
  // The head has come and the body is read whole: both wait for its end.
  bool whole_pending() const noexcept { return head_done && !streamed && head_tx.has_value(); }
  // A body is still expected by the caller.
  bool wants_body() const noexcept { return streamed ? body_tx.has_value() : whole_pending(); }
  void deliver(ResponseArrival arrival) {
    if (head_tx) std::move(*head_tx).send(std::move(arrival));
    head_tx.reset();
  }
  // `finished` tells the Exchange the stream needs no reset when it goes.
  void deliver_whole(Result<Bytes> body, bool finished) {
    ResponseArrival arrival;
    arrival.head = std::move(head);
    arrival.whole_body = std::move(body);
    arrival.finished = finished;
    deliver(std::move(arrival));
  }
  // A whole read gets its failure through the head oneshot, a streamed one as an Error piece;
  // either way body_tx is dropped so nothing more is delivered and the reader's channel ends.
  void fail_body(KorvaneError error) {
    if (whole_pending()) {
      // Swapping with an empty buffer frees the memory, which clear() would keep.
      Bytes().swap(collected);
      // The connection has dealt with the stream (reset or closed it).
      deliver_whole(std::move(error), true);
    } else if (body_tx) {
      BodyPiece piece;
      piece.kind = BodyPiece::Kind::Error;
      piece.failure = std::move(error);
      (void)body_tx->try_send(std::move(piece));
    }
    body_tx.reset();
  }
  void wake_pump() {
    if (room) room->cancel();
  }
  // Bumping the generation makes a handler already queued ignore itself even when cancel comes too
  // late to stop it.
  void disarm() {
    ++deadline_generation;
    if (deadline) deadline->cancel();
  }
};

}  // namespace detail

namespace {

using detail::ClientStream;

// Stream ids kept beyond the streams the peer allows, for requests that took
// a stream just as the connection ran short of ids.
constexpr std::uint32_t kStreamIdsSpare = 1024;

// A channel whose capacity flow control bounds: never refuses for room.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

// The entry points into `name` and `value` without copying, so both must outlive
// nghttp2_submit_request; open_stream keeps `length` and the request alive across it.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string request_failed(std::string_view reason) { return fmt::format("Request failed: {}", reason); }

// nghttp2's body source, run on the connection's context; each call copies up to `length` bytes.
// Example: a 10-byte single body with length 4 returns 4, 4, then 2 with EOF set and the buffer
// recycled.
ssize_t read_request_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<ClientStream*>(source->ptr);
  if (!stream->chunked) {
    const std::size_t n = std::min(length, stream->single.size() - stream->offset);
    if (n != 0) std::memcpy(buf, stream->single.data() + stream->offset, n);
    stream->offset += n;
    if (stream->offset == stream->single.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      recycle_buffer(std::move(stream->single));
    }
    return static_cast<ssize_t>(n);
  }
  // No chunk queued and more to come: the stream is deferred until pump_body queues one and calls
  // nghttp2_session_resume_data.
  if (stream->chunks.empty()) {
    if (stream->chunks_finished) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    stream->wake_pump();
    return NGHTTP2_ERR_DEFERRED;
  }
  Bytes& front = stream->chunks.front();
  const std::size_t n = std::min(length, front.size() - stream->offset);
  if (n != 0) std::memcpy(buf, front.data() + stream->offset, n);
  stream->offset += n;
  if (stream->offset == front.size()) {
    recycle_buffer(std::move(front));
    stream->chunks.pop_front();
    stream->offset = 0;
    // Queue drained, so the pump may queue the next chunk; if the source has finished, EOF goes
    // out with these last bytes.
    if (stream->chunks.empty()) {
      stream->wake_pump();
      if (stream->chunks_finished) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Linear search returning the first header whose name matches exactly, or nullopt.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Session callbacks, on the connection's context.

struct ClientConnection::Callbacks {
  static ClientConnection& self(void* user) { return *static_cast<ClientConnection*>(user); }

  static ClientStream* find(ClientConnection& c, std::int32_t id) {
    auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : it->second.get();
  }

  // Headers after the final head (trailers) are skipped. A :status clears the list, so an
  // informational head's fields are not kept with the final one. Status is read digit by digit:
  // "204" gives 2, 20, 204.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStream* s = find(self(user), frame->hd.stream_id);
    if (s == nullptr || s->head_done) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned status = 0;
      for (char c : v) status = status * 10 + static_cast<unsigned>(c - '0');
      s->head.status = static_cast<std::uint16_t>(status);
      s->head.headers.clear();
    } else if (!n.starts_with(':')) {
      s->head.headers.emplace_back(n, v);
    }
    return 0;
  }

  // Stops the timer and ends the body: a streamed one by dropping the sender so the reader sees
  // the channel end, a whole one by delivering the collected bytes with the head.
  static void end_body(ClientConnection& c, nghttp2_session* session, std::int32_t id, ClientStream& s) {
    s.peer_ended = true;
    // The peer read a request sent after the latest PING: it was alive then.
    if (c.pings_sent_ != 0 && s.pings_before == c.pings_sent_) c.signs_of_life_.fetch_add(1, std::memory_order_release);
    s.disarm();
    if (s.streamed) {
      s.body_tx.reset();
      return;
    }
    if (!s.whole_pending()) return;
    // Once our side has ended too the stream closes by itself; otherwise the
    // caller's exchange resets it when it goes.
    const bool finished = nghttp2_session_get_stream_local_close(session, id) == 1;
    s.deliver_whole(std::move(s.collected), finished);
  }

  // A non-ACK SETTINGS refreshes the peer's stream limit and, the first time, completes ready().
  // GOAWAY only marks the connection closed to new requests; streams already open go on. A PING
  // ACK counts as a sign of life.
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    ClientConnection& c = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) c.note_peer_streams();
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && c.ready_tx_) {
          std::move(*c.ready_tx_).send(Result<void>());
          c.ready_tx_.reset();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.closed_.store(true, std::memory_order_release);
        return 0;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) c.signs_of_life_.fetch_add(1, std::memory_order_release);
        return 0;
      case NGHTTP2_HEADERS: {
        ClientStream* s = find(c, frame->hd.stream_id);
        if (s == nullptr) return 0;
        // A 1xx head waits for the next HEADERS frame. The final head stops the head timer; a
        // whole body then gets its own deadline from now.
        if (!s->head_done) {
          if (s->head.status >= 100 && s->head.status < 200) return 0;  // informational
          s->head_done = true;
          s->streamed = s->mode == BodyMode::StreamIfMarked && s->head.is_success() &&
                        s->head.header("x-response-type") == std::optional<std::string_view>("stream");
          s->head.streamed = s->streamed;
          s->disarm();
          if (s->streamed) {
            // The head goes out now, with the channel its pieces come through.
            auto channel = runtime::channel<BodyPiece>(kUnbounded);
            auto [body_tx, body_rx] = std::move(channel).value();
            s->body_tx.emplace(std::move(body_tx));
            ResponseArrival arrival;
            arrival.head = std::move(s->head);
            arrival.pieces.emplace(std::move(body_rx));
            s->deliver(std::move(arrival));
            // A streamed head with END_STREAM has an empty body, so it is never counted as held.
            if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) c.note_held(*s);
          } else if (s->body_timeout && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            c.arm(c.streams_.at(frame->hd.stream_id), std::chrono::steady_clock::now() + *s->body_timeout,
                  *s->body_timeout);
          }
        } else if (s->streamed && s->body_tx) {
          BodyPiece piece;
          piece.kind = BodyPiece::Kind::Trailers;
          (void)s->body_tx->try_send(std::move(piece));
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) end_body(c, session, frame->hd.stream_id, *s);
        return 0;
      }
      case NGHTTP2_DATA: {
        ClientStream* s = find(c, frame->hd.stream_id);
        if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) end_body(c, session, frame->hd.stream_id, *s);
        return 0;
      }
      default: return 0;
    }
  }

  // Bytes nobody wants are consumed at once so flow-control windows keep moving. Example of the
  // limit: max 1000, 900 collected, a 200-byte chunk gives 1100, so the read fails and the stream
  // is reset.
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    ClientConnection& c = self(user);
    ClientStream* s = find(c, id);
    if (s == nullptr || !s->wants_body()) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (s->streamed) {
      // The connection's credit goes back at once, the stream's as the caller
      // reads: a reader that falls behind holds up its own stream only.
      nghttp2_session_consume_connection(session, len);
      BodyPiece piece;
      piece.data.assign(data, data + len);
      s->uncredited += len;
      (void)s->body_tx->try_send(std::move(piece));
      return 0;
    }
    // A whole read gives credit back at once; the size limit bounds its memory instead.
    nghttp2_session_consume(session, id, len);
    if (s->collected.size() + len > s->max_body_size) {
      s->fail_body(RuntimeError::invalid_response(
          fmt::format("reply body exceeds the limit of {} bytes", s->max_body_size)));
      Bytes().swap(s->collected);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    // A reply that declares its length grows towards it as its bytes arrive.
    auto declared = read_content_length(s->head.header(kHeaderContentLength));
    // A declared length above the limit is not used to size the buffer; the check above still
    // stops the body once it passes the limit.
    if (declared && *declared > s->max_body_size) declared.reset();
    append_growing(s->collected, ByteView(data, len), declared);
    return 0;
  }

  // Gives back the slot with whether the peer answered, wakes a waiting pump and fails whatever
  // the caller still awaits with the close code.
  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t code, void* user) {
    ClientConnection& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // Moving the shared pointer out keeps the stream alive for the rest of this callback after the
    // erase.
    auto s = std::move(it->second);
    c.streams_.erase(it);
    c.release_stream(*s);
    s->closed = true;
    s->wake_pump();
    s->disarm();
    const std::string reason = fmt::format("stream closed with {}", nghttp2_http2_strerror(code));
    if (!s->head_done) s->fail_head(RuntimeError::protocol_error(request_failed(reason)));
    if (s->wants_body()) s->fail_body(RuntimeError::io_error(reason));
    // Pieces the caller takes later give nothing back to a closed stream.
    s->uncredited = 0;
    c.close_if_drained();
    return 0;
  }
};

// ---------------------------------------------------------------------------

// The request sender: its last copy going lets the connection close.
struct ClientConnection::SenderHold {
  std::shared_ptr<ClientConnection> connection;
  // Only copies returned by start carry this hold; drive keeps its own plain reference, so the
  // connection outlives the hold until its driver ends.
  ~SenderHold() {
    if (connection) connection->release_sender();
  }
};

// The session's user data is `this`, so callbacks reach the connection directly. SETTINGS turn
// push off and set the stream window and sizes; the connection window is set apart since SETTINGS
// carry no connection window. peer_streams_ starts from what nghttp2 reports before the peer's
// SETTINGS arrive.
ClientConnection::ClientConnection(ByteStream stream, const ClientSettings& settings)
    : executor_(stream.get_executor()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  auto option = make_session_option();
  nghttp2_session* raw = nullptr;
  const int rv = nghttp2_session_client_new2(&raw, callbacks, this, option.get());
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();
  SessionPtr session(raw);
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
  };
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(settings.connection_window));
  peer_streams_.store(nghttp2_session_get_remote_settings(raw, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  connection_ = std::make_shared<Connection>(std::move(stream), std::move(session));
  auto [tx, rx] = runtime::oneshot<Result<void>>();
  ready_tx_.emplace(std::move(tx));
  ready_rx_.emplace(std::move(rx));
}

ClientConnection::~ClientConnection() = default;

// The returned pointer shares ownership with a SenderHold but points at the connection; when its
// last copy goes, release_sender marks the connection draining.
std::shared_ptr<ClientConnection> ClientConnection::start(ByteStream stream, const ClientSettings& settings,
                                                          runtime::CancellationToken token, DriverLog log,
                                                          std::function<void()> closed) {
  std::shared_ptr<ClientConnection> connection(new ClientConnection(std::move(stream), settings));
  connection->closed_hook_ = std::move(closed);
  runtime::spawn(connection->executor_, drive(connection, std::move(token), log));
  auto hold = std::make_shared<SenderHold>();
  hold->connection = connection;
  return std::shared_ptr<ClientConnection>(hold, connection.get());
}

// Marks closed and ended before failing streams, so work dispatched afterwards sees the end; the
// closed hook is moved out and run once.
runtime::Task<void> ClientConnection::drive(std::shared_ptr<ClientConnection> self, runtime::CancellationToken token,
                                            DriverLog log) {
  auto end = co_await self->connection_->run(std::move(token));
  self->closed_.store(true, std::memory_order_release);
  self->ended_ = true;
  std::string reason = "connection closed";
  if (end.reason == ConnectionEnd::Reason::Failed) {
    reason = end.error;
    if (!log.failed.empty()) KLOG_DEBUG(log.target, log.failed, {"error", end.error});
  } else if (end.reason == ConnectionEnd::Reason::Cancelled) {
    reason = "connection cancelled";
    if (!log.cancelled.empty()) KLOG_DEBUG(log.target, log.cancelled);
  }
  self->finish_all(reason);
  if (auto hook = std::move(self->closed_hook_)) hook();
}

// The map is moved out first so the stream failures below cannot reach entries being walked.
// end_reason_ is kept for requests opened after the end.
void ClientConnection::finish_all(const std::string& reason) {
  end_reason_ = reason;
  if (ready_tx_) {
    std::move(*ready_tx_).send(RuntimeError::protocol_error(reason));
    ready_tx_.reset();
  }
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    release_stream(*s);
    s->closed = true;
    s->wake_pump();
    s->disarm();
    if (!s->head_done) s->fail_head(RuntimeError::protocol_error(request_failed(reason)));
    if (s->wants_body()) s->fail_body(RuntimeError::io_error(reason));
  }
}

// Counts streamed replies whose body is still coming; the all_held hook fires once the count
// reaches the peer's stream limit.
void ClientConnection::note_held(ClientStream& stream) {
  stream.held = true;
  const std::uint32_t held = taken_->held.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (taken_->all_held && held >= peer_streams_.load(std::memory_order_acquire)) taken_->all_held();
}

// A held count is undone only once, since `held` is cleared here.
void ClientConnection::release_stream(ClientStream& stream) {
  if (stream.held) {
    stream.held = false;
    taken_->held.fetch_sub(1, std::memory_order_acq_rel);
  }
  stream.slot.give_back(stream.answered());
}

// Resolves on the peer's first SETTINGS or with the connection's end; a sender dropped unsent
// reads as closed.
runtime::Task<Result<void>> ClientConnection::ready() {
  auto got = co_await ready_rx_->recv();
  if (!got) co_return RuntimeError::protocol_error("connection closed");
  co_return std::move(*got);
}

void ClientConnection::close() {
  asio::dispatch(executor_, [self = shared_from_this()] { self->connection_->close(); });
}

// Counts only pings nghttp2 accepted; end_body compares a request's snapshot against this count.
void ClientConnection::ping() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    if (self->ended_) return;
    if (nghttp2_submit_ping(self->connection_->session(), NGHTTP2_FLAG_NONE, nullptr) != 0) return;
    ++self->pings_sent_;
    self->connection_->wake();
  });
}

void ClientConnection::release_sender() {
  asio::dispatch(executor_, [self = shared_from_this()] {
    self->draining_ = true;
    self->close_if_drained();
  });
}

// Ignored once the session has ended.
void ClientConnection::skip_stream_ids(std::int32_t next) {
  asio::dispatch(executor_, [self = shared_from_this(), next] {
    if (!self->ended_) (void)nghttp2_session_set_next_stream_id(self->connection_->session(), next);
  });
}

void ClientConnection::note_peer_streams() {
  peer_streams_.store(
      nghttp2_session_get_remote_settings(connection_->session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      std::memory_order_release);
}

// Reserves a slot without a lock: compare_exchange retries until it raises the count while still
// under the limit. Example: limit 100, 99 taken, one caller gets the 100th; the next sees 100 and
// gets nullopt.
std::optional<StreamSlot> ClientConnection::take_stream() noexcept {
  const std::uint32_t limit = peer_streams_.load(std::memory_order_acquire);
  std::uint32_t taken = taken_->taken.load(std::memory_order_relaxed);
  do {
    if (taken >= limit) return std::nullopt;
  } while (!taken_->taken.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return StreamSlot(taken_);
}

// Only once the sender is released and no stream is open: the session is ended with NO_ERROR and
// the driver woken to send it.
void ClientConnection::close_if_drained() {
  if (!draining_ || !streams_.empty() || ended_) return;
  nghttp2_session_terminate_session(connection_->session(), NGHTTP2_NO_ERROR);
  connection_->wake();
}

// The slot and head channel are set up on the caller's side; the session work runs on the context.
Exchange ClientConnection::submit(ClientRequest request) {
  auto stream = std::make_shared<ClientStream>();
  stream->mode = request.body_mode;
  stream->max_body_size = request.max_body_size;
  if (request.slot) {
    stream->slot = std::move(request.slot);
  } else {
    // A request sent without choosing among connections (a streaming
    // request's own connection) counts all the same.
    taken_->taken.fetch_add(1, std::memory_order_acq_rel);
    stream->slot = StreamSlot(taken_);
  }
  auto [head_tx, head_rx] = runtime::oneshot<Result<ResponseArrival>>();
  stream->head_tx.emplace(std::move(head_tx));
  auto self = shared_from_this();
  asio::dispatch(executor_, [self, stream, request = std::move(request)]() mutable {
    self->open_stream(std::move(stream), std::move(request));
  });
  return Exchange(std::move(self), std::move(stream), std::move(head_rx));
}

void ClientConnection::open_stream(std::shared_ptr<ClientStream> stream, ClientRequest request) {
  if (stream->closed) {  // abandoned before it was opened
    stream->slot.give_back();
    return;
  }
  if (ended_) {
    stream->slot.give_back();
    stream->closed = true;
    stream->fail_head(RuntimeError::protocol_error(request_failed(end_reason_)));
    stream->body_tx.reset();
    return;
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + request.headers.size());
  nva.push_back(header(":method", "POST"));
  nva.push_back(header(":scheme", "http"));
  nva.push_back(header(":authority", request.authority));
  nva.push_back(header(":path", request.path));
  for (const auto& [name, value] : request.headers) nva.push_back(header(name, value));
  std::optional<runtime::Receiver<Bytes>> chunks;
  std::string length;
  if (auto* single = std::get_if<Bytes>(&request.body)) {
    // A large body says its length, so that the peer can take a buffer of
    // that size at once instead of growing one.
    if (single->size() >= kDeclaredLengthMin) {
      length = std::to_string(single->size());
      nva.push_back(header(kHeaderContentLength, length));
    }
    stream->single = std::move(*single);
  } else {
    stream->chunked = true;
    chunks.emplace(std::move(std::get<runtime::Receiver<Bytes>>(request.body)));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = read_request_body;
  // The stream pointer given to nghttp2 stays valid because streams_ holds it while the session
  // may call back.
  const std::int32_t id =
      nghttp2_submit_request(connection_->session(), nullptr, nva.data(), nva.size(), &provider, stream.get());
  if (id < 0) {
    stream->slot.give_back();
    stream->closed = true;
    stream->fail_head(RuntimeError::protocol_error(request_failed(nghttp2_strerror(id))));
    stream->body_tx.reset();
    return;
  }
  stream->id = id;
  // Stream ids run out after about a billion requests: a connection near the
  // end takes no new request, with ids left for those already on their way.
  const std::uint32_t on_their_way = std::min<std::uint32_t>(peer_streams_.load(std::memory_order_relaxed), 1u << 16);
  // Client ids are odd, two apart. Example: id 2147481647 leaves (2147483647 - 2147481647) / 2 =
  // 1000; with a peer limit of 100, 1000 <= 100 + 1024, so the connection closes to new requests.
  const auto ids_left = static_cast<std::uint32_t>((std::numeric_limits<std::int32_t>::max() - id) / 2);
  if (ids_left <= on_their_way + kStreamIdsSpare) {
    closed_.store(true, std::memory_order_release);
  }
  // Snapshot for end_body: a reply that ends with no PING sent since counts as a sign of life.
  stream->pings_before = pings_sent_;
  stream->body_timeout = request.body_timeout;
  streams_.emplace(id, stream);
  // A given head_deadline wins over now plus the limit.
  if (request.head_timeout) {
    arm(stream, request.head_deadline.value_or(std::chrono::steady_clock::now() + *request.head_timeout),
        *request.head_timeout);
  }
  if (chunks) {
    stream->room.emplace(executor_, asio::steady_timer::time_point::max());
    runtime::spawn(executor_, pump_body(shared_from_this(), stream, std::move(*chunks)));
  }
  connection_->wake();
}

// Keeps at most one batch queued: after queueing a chunk it waits until read_request_body drains
// the queue, so a fast producer cannot pile chunks in memory. The receiver's end marks the body
// finished and resumes data once more for the EOF.
runtime::Task<void> ClientConnection::pump_body(std::shared_ptr<ClientConnection> self,
                                                std::shared_ptr<ClientStream> stream,
                                                runtime::Receiver<Bytes> chunks) {
  for (;;) {
    auto chunk = co_await chunks.recv();
    if (stream->closed || self->ended_) co_return;
    if (!chunk) {
      stream->chunks_finished = true;
    } else {
      stream->chunks.push_back(std::move(*chunk));
    }
    nghttp2_session_resume_data(self->connection_->session(), stream->id);
    self->connection_->wake();
    if (stream->chunks_finished) co_return;
    while (!stream->chunks.empty() && !stream->closed && !self->ended_) {
      // Set back to never each round, since a cancel only wakes the wait under way.
      stream->room->expires_at(asio::steady_timer::time_point::max());
      co_await stream->room->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stream->closed || self->ended_) co_return;
  }
}

// Dropping both senders first means failures raised while cancelling reach nobody.
void ClientConnection::abandon(const std::shared_ptr<ClientStream>& stream) {
  asio::dispatch(executor_, [self = shared_from_this(), stream] {
    stream->head_tx.reset();
    stream->body_tx.reset();
    self->cancel_stream(*stream);
  });
}

// A stream never opened, or on an ended connection, is only marked closed; open_stream then gives
// its slot back. After a reset nghttp2 closes the stream and calls on_stream_close.
void ClientConnection::cancel_stream(ClientStream& stream) {
  if (stream.closed) return;
  stream.closed = true;
  stream.wake_pump();
  stream.disarm();
  if (stream.id < 0 || ended_) return;
  nghttp2_session* session = connection_->session();
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
  stream.uncredited = 0;
  connection_->wake();
}

void ClientConnection::arm(const std::shared_ptr<ClientStream>& stream, std::chrono::steady_clock::time_point at,
                           std::chrono::nanoseconds limit) {
  if (!stream->deadline) stream->deadline.emplace(executor_);
  const std::uint64_t generation = ++stream->deadline_generation;
  stream->deadline->expires_at(at);
  stream->deadline->async_wait([self = shared_from_this(), weak = std::weak_ptr<ClientStream>(stream), limit,
                                generation](boost::system::error_code ec) {
    auto stream = weak.lock();
    if (ec || !stream || stream->deadline_generation != generation) return;
    self->expire(*stream, limit);
  });
}

// Before the head, the head fails with the timeout; after it, fail_body fails a whole read or
// queues an Error piece; then the stream is reset. A limit of 1500 ms reports 1500.
void ClientConnection::expire(ClientStream& stream, std::chrono::nanoseconds limit) {
  if (stream.closed) return;
  const auto millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (!stream.head_done) stream.fail_head(RuntimeError::request_timeout(millis));
  stream.fail_body(RuntimeError::request_timeout(millis));
  cancel_stream(stream);
}

// Capped at what is still owed: 300 uncredited and n 500 gives back 300.
void ClientConnection::give_credit(const std::shared_ptr<ClientStream>& stream, std::size_t n) {
  asio::dispatch(executor_, [self = shared_from_this(), stream, n] {
    if (stream->closed || self->ended_ || stream->uncredited == 0) return;
    const std::size_t given = std::min(n, stream->uncredited);
    stream->uncredited -= given;
    nghttp2_session_consume_stream(self->connection_->session(), stream->id, given);
    self->connection_->wake();
  });
}

// ---------------------------------------------------------------------------

Exchange::~Exchange() { reset(); }

// Abandons once; later calls and the destructor do nothing.
void Exchange::reset() noexcept {
  if (done_ || !connection_) return;
  done_ = true;
  connection_->abandon(stream_);
}

// A whole body arrives with the head; `finished` marks the exchange done so it sends no reset. An
// error also marks it done, as the connection has already dealt with the stream.
runtime::Task<Result<ResponseHead>> Exchange::head() {
  auto got = co_await head_.recv();
  if (!got) co_return RuntimeError::protocol_error(request_failed("connection closed"));
  if (!got->ok()) {
    done_ = true;
    co_return std::move(*got).error();
  }
  auto& arrival = got->value();
  if (arrival.whole_body) {
    whole_ = std::move(arrival.whole_body);
    if (arrival.finished) done_ = true;
  }
  body_ = std::move(arrival.pieces);
  co_return std::move(arrival.head);
}

// Takes the whole body if one came; otherwise joins Data pieces until the channel ends, skipping
// trailers and stopping at the first Error.
runtime::Task<Result<Bytes>> Exchange::body() {
  if (whole_) {
    done_ = true;
    auto whole = std::move(*whole_);
    whole_.reset();
    co_return whole;
  }
  Bytes all;
  if (!body_) {
    done_ = true;
    co_return all;
  }
  for (;;) {
    auto piece = co_await body_->recv();
    if (!piece) break;
    if (piece->kind == BodyPiece::Kind::Error) {
      done_ = true;
      co_return std::move(*piece->failure);
    }
    if (piece->kind == BodyPiece::Kind::Data) {
      if (all.empty()) {
        all = std::move(piece->data);
      } else {
        all.insert(all.end(), piece->data.begin(), piece->data.end());
      }
    }
  }
  done_ = true;
  co_return all;
}

// Each Data piece taken gives its size back as stream credit, so the peer may send more on this
// stream.
runtime::Task<std::optional<BodyPiece>> Exchange::next_piece() {
  if (!body_) {
    done_ = true;
    co_return std::nullopt;
  }
  auto piece = co_await body_->recv();
  if (!piece) {
    done_ = true;
    co_return std::nullopt;
  }
  if (piece->kind == BodyPiece::Kind::Data && !piece->data.empty()) {
    connection_->give_credit(stream_, piece->data.size());
  } else if (piece->kind == BodyPiece::Kind::Error) {
    done_ = true;
  }
  co_return piece;
}

}  // namespace korvane::transport::http2
