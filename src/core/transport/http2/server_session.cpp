#include "core/transport/http2/server_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/router.hpp"
#include "core/transport/http2/server_stream.hpp"

namespace korvane::transport::http2 {
namespace {

// Whether the peer has finished its opening (the preface and its SETTINGS),
// shared with the timer that closes the connection when it has not in time.
struct Opening {
  bool done = false;
  bool timed_out = false;
};

class ServerSession {
 public:
  ServerSession(std::shared_ptr<Http2ServerHandler> handler, SocketAddr peer, const Http2Config& config)
      : handler_(std::move(handler)),
        peer_(peer),
        limits_{config.max_body_size, config.max_cluster_body_size},
        header_list_limit_(config.max_header_list_size),
        bodies_(std::make_shared<BodyBudget>(config.max_body_size, config.initial_stream_window_size,
                                             config.request_timeout)) {}

  ~ServerSession() {
    for (auto& stream : slots_) {
      if (stream) stream->detach();
    }
  }

  void attach(std::shared_ptr<Connection> connection) { connection_ = std::move(connection); }
  // The error of the GOAWAY nghttp2 sent for a protocol violation, if any.
  const std::string& violation() const noexcept { return violation_; }
  const std::shared_ptr<Opening>& opening() const noexcept { return opening_; }

  static const nghttp2_session_callbacks* callbacks() {
    static const auto* made = [] {
      nghttp2_session_callbacks* c = nullptr;
      if (nghttp2_session_callbacks_new(&c) != 0) throw std::bad_alloc();
      nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(c, on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close);
      nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send);
      return c;
    }();
    return made;
  }

 private:
  // Open streams sit in slots that are reused as streams come and go; a
  // stream's user data in nghttp2 is its slot number plus one.
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

  static std::size_t slot_of(nghttp2_session* session, std::int32_t id) {
    const auto tag = reinterpret_cast<std::uintptr_t>(nghttp2_session_get_stream_user_data(session, id));
    return tag == 0 ? kNoSlot : static_cast<std::size_t>(tag - 1);
  }

  static ServerStream* stream_of(nghttp2_session* session, std::int32_t id, void* user) {
    const auto slot = slot_of(session, id);
    return slot == kNoSlot ? nullptr : static_cast<ServerSession*>(user)->slots_[slot].get();
  }

  void open(nghttp2_session* session, std::int32_t id, std::shared_ptr<ServerStream> stream) {
    std::size_t slot = 0;
    if (free_slots_.empty()) {
      slot = slots_.size();
      slots_.push_back(std::move(stream));
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
      slots_[slot] = std::move(stream);
    }
    nghttp2_session_set_stream_user_data(session, id, reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot + 1)));
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = static_cast<ServerSession*>(user);
    self->open(session, frame->hd.stream_id,
               std::make_shared<ServerStream>(frame->hd.stream_id, self->connection_, self->header_list_limit_,
                                              self->bodies_));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                       void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (auto* stream = stream_of(session, frame->hd.stream_id, user)) {
      stream->add_header({reinterpret_cast<const char*>(name), name_length},
                         {reinterpret_cast<const char*>(value), value_length});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<ServerSession*>(user);
    // nghttp2 takes the client's SETTINGS only after its preface.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->opening_->done = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const auto slot = slot_of(session, frame->hd.stream_id);
    if (slot == kNoSlot) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self->slots_[slot]->on_body_end();
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The request starts once the read that brought its head is through:
      // a body that came in the same read is taken whole without waiting,
      // and a reset that came in it too keeps the request from starting.
      self->pending_.push_back(self->slots_[slot]);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t length, void* user) {
    if (auto* stream = stream_of(session, id, user)) {
      // The connection's credit goes back as the bytes arrive, the stream's
      // as they are taken: a body nobody reads holds up its own stream only.
      // What bodies hold once taken is bounded by the connection's budget.
      nghttp2_session_consume_connection(session, length);
      stream->on_data(data, length);
    } else {
      // No request takes these bytes: give their credit back at once.
      nghttp2_session_consume(session, id, length);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<ServerSession*>(user);
    const auto slot = slot_of(session, id);
    if (slot == kNoSlot) return 0;
    auto stream = std::move(self->slots_[slot]);
    self->slots_[slot] = nullptr;
    self->free_slots_.push_back(slot);
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    stream->on_closed(error_code);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      // nghttp2 ends the connection itself on a protocol violation.
      auto* self = static_cast<ServerSession*>(user);
      if (self->violation_.empty()) self->violation_ = nghttp2_http2_strerror(frame->goaway.error_code);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    if (auto* stream = stream_of(session, frame->hd.stream_id, user)) stream->on_end_stream_sent();
    return 0;
  }

  // A request that needs no wait is answered at once. Otherwise its task is
  // the route's own: its completion hands the response to the stream, and
  // keeps the stream and the handler alive until then.
  void start(std::shared_ptr<ServerStream> stream) {
    // Nothing may escape into nghttp2.
    std::optional<runtime::Task<Http2Response>> routed;
    try {
      auto answer = handle_request(stream, *handler_, peer_, limits_);
      if (auto* ready = std::get_if<Http2Response>(&answer)) {
        stream->respond(std::move(*ready));
        return;
      }
      routed.emplace(std::get<runtime::Task<Http2Response>>(std::move(answer)));
    } catch (...) {
      runtime::log_task_exception(std::current_exception());
      return;
    }
    auto task = std::move(*routed);
    boost::asio::co_spawn(connection_->get_executor(), std::move(task),
                          [stream = std::move(stream), handler = handler_](std::exception_ptr error,
                                                                           Http2Response response) {
                            if (error) {
                              runtime::log_task_exception(error);
                              return;
                            }
                            stream->respond(std::move(response));
                          });
  }

 public:
  // Starts the requests whose heads came in the read that is through. One
  // whose stream the peer has reset meanwhile is dropped unseen: its handler
  // has not started, so it was never taken.
  void start_all_pending() {
    if (pending_.empty()) return;
    auto starting = std::move(pending_);
    pending_.clear();
    for (auto& stream : starting) {
      if (!stream->closed()) start(std::move(stream));
    }
  }

 private:
  std::shared_ptr<Http2ServerHandler> handler_;
  SocketAddr peer_;
  BodyLimits limits_;
  std::size_t header_list_limit_;
  std::shared_ptr<BodyBudget> bodies_;
  std::shared_ptr<Opening> opening_ = std::make_shared<Opening>();
  std::shared_ptr<Connection> connection_;
  std::vector<std::shared_ptr<ServerStream>> slots_;
  std::vector<std::size_t> free_slots_;
  // Requests whose head came in the current read, waiting for its end.
  std::vector<std::shared_ptr<ServerStream>> pending_;
  std::string violation_;
};

}  // namespace

runtime::Task<ConnectionEnd> serve_connection(ByteStream stream, std::shared_ptr<Http2ServerHandler> handler,
                                              SocketAddr peer, const Http2Config& config,
                                              std::chrono::nanoseconds opening_limit,
                                              runtime::CancellationToken token) {
  ServerSession owner(std::move(handler), peer, config);
  nghttp2_session* raw = nullptr;
  auto option = make_session_option();
  if (nghttp2_session_server_new2(&raw, ServerSession::callbacks(), &owner, option.get()) != 0) {
    co_return ConnectionEnd{ConnectionEnd::Reason::Failed, "out of memory"};
  }
  SessionPtr session(raw);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, config.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, config.initial_stream_window_size},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, config.max_frame_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, config.max_header_list_size},
  };
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(config.initial_connection_window_size));
  auto connection = std::make_shared<Connection>(std::move(stream), std::move(session));
  owner.attach(connection);
  connection->on_input_taken([&owner] { owner.start_all_pending(); });
  // A peer that never finishes its opening would otherwise hold its socket for good.
  boost::asio::steady_timer opening_timer(connection->get_executor());
  opening_timer.expires_after(std::max(opening_limit, std::chrono::nanoseconds::zero()));
  opening_timer.async_wait([opening = owner.opening(), weak = std::weak_ptr<Connection>(connection)](
                               const boost::system::error_code& ec) {
    if (ec || opening->done) return;
    opening->timed_out = true;
    if (auto connection = weak.lock()) connection->close();
  });
  auto end = co_await connection->run(std::move(token));
  opening_timer.cancel();
  connection->on_input_taken(nullptr);
  if (end.reason == ConnectionEnd::Reason::Closed && owner.opening()->timed_out) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(config.connect_timeout).count();
    end = ConnectionEnd{ConnectionEnd::Reason::Failed, fmt::format("client preface not received within {} ms", millis)};
  } else if (end.reason == ConnectionEnd::Reason::Closed && !owner.violation().empty()) {
    end = ConnectionEnd{ConnectionEnd::Reason::Failed, owner.violation()};
  }
  co_return end;
}

}  // namespace korvane::transport::http2
