#include "core/transport/http2/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/text.hpp"
#include "core/tracing.hpp"
#include "core/transport/http2/dial.hpp"
#include "core/transport/http2/status.hpp"
#include "core/transport/http2/stream.hpp"

namespace korvane::transport::http2 {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRequestFailedPrefix = "Request failed: ";
// How often a streamed reply that waits for the peer looks whether its reader
// has gone.
constexpr auto kReaderPoll = std::chrono::milliseconds(50);
// Capacity, in chunks, of a streaming request's body.
constexpr std::size_t kStreamChannel = 32;
// Items of a streamed reply decoded ahead of its reader. A reply nobody reads
// holds what its stream window lets in and this many items beside it: more
// would hold items of any size the peer likes for every unread reply.
constexpr std::size_t kReplyItemsAhead = 1;

RuntimeError cancelled_error() { return RuntimeError::other("Request cancelled"); }

std::string traceparent() {
  if (auto current = TraceContext::from_current()) return current->child().to_traceparent();
  return TraceContext::fresh_traceparent();
}

// The text of a peer address; most callers send to one peer again and again.
const std::string& authority_of(const SocketAddr& addr) {
  thread_local SocketAddr last;
  thread_local std::string text;
  if (text.empty() || !(last == addr)) {
    text = korvane::to_string(addr);
    last = addr;
  }
  return text;
}

// "404 Not Found"
std::string status_text(std::uint16_t status) {
  const auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

std::string body_text(const Bytes& body) { return utf8_lossy(as_text(body)); }

// Whether a failed answer read in full is the target actor's own failure: a
// 500 carrying an actor error. The actor has run then.
bool actor_error_answer(std::uint16_t status, const Bytes& body) {
  return status == 500 && as_text(body).starts_with(kActorErrorPrefix);
}

// Records on `answer`, when given, what a failed answer read in full says of
// the peer; true when it is the actor's own error.
bool note_answer(PeerAnswer* answer, std::uint16_t status, const Bytes& body) {
  const bool actor_error = actor_error_answer(status, body);
  if (answer != nullptr) answer->actor_error = actor_error;
  return actor_error;
}

// Refuses what cannot go into a request head: nothing is sent then.
std::optional<RuntimeError> check_request(std::string_view path, std::string_view msg_type) {
  const bool path_ok = path.starts_with('/') && std::all_of(path.begin(), path.end(), [](char c) {
                         const auto b = static_cast<unsigned char>(c);
                         return b > 0x20 && b != 0x7F;
                       });
  if (!path_ok) return RuntimeError::protocol_error(fmt::format("Failed to build request: invalid URI path {:?}", path));
  if (!is_sendable_header_value(msg_type)) {
    return RuntimeError::protocol_error("Failed to build request: invalid header value for x-message-type");
  }
  return std::nullopt;
}

// Awaits the task under a time limit; nothing when it ran out.
template <class T>
runtime::Task<std::optional<T>> within(runtime::Task<T> task, std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

runtime::Task<bool> reader_gone(const runtime::Sender<actor::StreamItem>& items) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!items.is_closed()) {
    timer.expires_after(kReaderPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

// Turns a streamed reply body into stream items, until the body ends, the
// reader goes, the reply's lifetime is over or `end` is cancelled. A reply cut
// at its lifetime ends with a timeout item, and one cut by `end` with its
// error, so that its reader cannot take it for whole.
runtime::Task<void> pump_reply(Exchange exchange, runtime::Sender<actor::StreamItem> items,
                               std::chrono::nanoseconds lifetime, std::shared_ptr<const RepliesEnd> end) {
  const auto started = std::chrono::steady_clock::now();
  BinaryFrameParser parser;
  bool cut = false;
  while (!cut) {
    if (end->token.is_cancelled()) {
      cut = true;
      break;
    }
    auto next = co_await (exchange.next_piece() || reader_gone(items) || end->token.cancelled());
    if (next.index() == 1) co_return;
    if (next.index() == 2) {
      cut = true;
      break;
    }
    auto& piece = std::get<0>(next);
    if (!piece) co_return;
    if (std::chrono::steady_clock::now() - started > lifetime) {
      actor::StreamItem timed_out(RuntimeError::request_timeout(whole_millis(lifetime)));
      (void)co_await items.send(std::move(timed_out));
      co_return;
    }
    std::vector<actor::StreamItem> out;
    switch (piece->kind) {
      case BodyPiece::Kind::Error:
        out.emplace_back(RuntimeError::other(fmt::format("Body read: {}", piece->failure->inner_display())));
        break;
      case BodyPiece::Kind::Trailers: out.emplace_back(RuntimeError::other("Not data frame")); break;
      case BodyPiece::Kind::Data:
        parser.push(piece->data);
        for (auto& frame : parser.parse_all()) {
          if (!frame.ok()) {
            out.emplace_back(RuntimeError::other(frame.error().display()));
            continue;
          }
          auto item = frame_to_item(std::move(frame).value());
          if (!item.ok()) {
            out.emplace_back(std::move(item).error());
          } else if (item.value()) {
            out.emplace_back(actor::Message::single(item.value()->msg_type, std::move(item.value()->data)));
          }
        }
        break;
    }
    for (auto& item : out) {
      const auto refused = items.try_send(std::move(item));
      if (!refused) continue;
      if (*refused == runtime::TrySendError::Closed) co_return;
      // A reader that holds the reply unread keeps this send waiting: the end
      // must not wait for it.
      auto sent = co_await (items.send(std::move(item)) || end->token.cancelled());
      if (sent.index() == 1) {
        cut = true;
        break;
      }
      if (!std::get<0>(sent)) co_return;
    }
  }
  // The peer stops producing once its stream is reset; the reader gets the
  // end's error after what it already has, without it waiting for room: a
  // reader holding a full stream unread still sees it, and this pump ends.
  exchange.reset();
  actor::StreamItem ended(*end->why);
  (void)items.send_last(std::move(ended));
}

// Sends a stream message's items as frames, then the end frame.
runtime::Task<void> feed_frames(runtime::Sender<Bytes> body, actor::StreamReceiver items, std::string msg_type) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) break;
    // A large payload follows its frame's head as it is; a small one is
    // copied into its frame and its buffer goes back with the item.
    auto frame = take_item_frame(*item, msg_type);
    bool sent = co_await body.send(std::move(frame.head));
    if (sent && !frame.data.empty()) sent = co_await body.send(std::move(frame.data));
    if (!sent) co_return;
  }
  auto end = StreamFrame::end_frame().to_binary();
  if (end.ok()) (void)co_await body.send(std::move(end).value());
}

}  // namespace

RetryConfig client_retry_config() noexcept { return RetryConfig{}; }

std::shared_ptr<Http2Client> Http2Client::create(Http2Config config, ConnectionPool::Clock pool_clock) {
  return std::shared_ptr<Http2Client>(new Http2Client(std::move(config), std::move(pool_clock)));
}

Http2Client::Http2Client(Http2Config config, ConnectionPool::Clock pool_clock)
    : config_(std::move(config)),
      pool_(ConnectionPool::create(config_, std::move(pool_clock))),
      retry_config_(client_retry_config()) {}

Http2Client::~Http2Client() { cleanup_token_.cancel(); }

void Http2Client::start_background_tasks() { ConnectionPool::start_cleanup_task(pool_, cleanup_token_); }

// ---------------------------------------------------------------------------

runtime::Task<Result<ClientResponse>> Http2Client::send_request(SocketAddr addr, std::string path,
                                                                std::string msg_type, Bytes body, MessageMode mode) {
  const BodyMode body_mode = mode == MessageMode::Tell ? BodyMode::Whole : BodyMode::StreamIfMarked;
  return send_pooled(addr, std::move(path), std::move(msg_type), std::move(body), mode, body_mode);
}

runtime::Task<Result<ClientResponse>> Http2Client::send_pooled(SocketAddr addr, std::string path,
                                                               std::string msg_type, Bytes body, MessageMode mode,
                                                               BodyMode body_mode) {
  if (auto refused = check_request(path, msg_type)) co_return std::move(*refused);
  // The limit on the head counts from now: a request that waits for a
  // stream, or for a connection to be made, spends its time limit on that
  // wait too.
  const ConnectionPool::Deadline deadline{std::chrono::steady_clock::now() + config_.request_timeout,
                                          config_.request_timeout};
  // A request whose time runs out while it waits for a stream is never sent.
  auto guard = co_await pool_->get_connection(addr, deadline);
  if (!guard.ok()) co_return std::move(guard).error();
  ClientRequest request;
  request.authority = authority_of(addr);
  request.path = std::move(path);
  request.headers = {
      {std::string(kHeaderMessageMode), std::string(to_string(mode))},
      {std::string(kHeaderMessageType), std::move(msg_type)},
      {std::string(kHeaderTraceparent), traceparent()},
      {std::string(kHeaderContentType), std::string(kOctetStream)},
  };
  request.body = std::move(body);
  request.body_mode = body_mode;
  request.max_body_size = config_.max_body_size;
  request.head_timeout = config_.request_timeout;
  request.head_deadline = deadline.at;
  request.body_timeout = config_.request_timeout;
  Exchange exchange = guard.value().submit(std::move(request));
  try {
    auto head = co_await exchange.head();
    if (!head.ok()) co_return std::move(head).error();
    co_return ClientResponse{std::move(head).value(), std::move(exchange)};
  } catch (const boost::system::system_error&) {
    co_return cancelled_error();
  }
}

runtime::Task<Result<Bytes>> Http2Client::read_body(Exchange& exchange) {
  // The connection bounds the read by request_timeout from the head on.
  try {
    auto body = co_await exchange.body();
    co_return body;
  } catch (const boost::system::system_error&) {
    co_return cancelled_error();
  }
}

runtime::Task<Attempt<Bytes>> Http2Client::ask_attempt(SocketAddr addr, std::string path, std::string msg_type,
                                                       Bytes payload, PeerAnswer* answer) {
  if (answer != nullptr) *answer = PeerAnswer{};
  // An ask reads its reply body whole, whatever the reply says it is.
  auto response = co_await send_pooled(addr, std::move(path), std::move(msg_type), std::move(payload),
                                       MessageMode::Ask, BodyMode::Whole);
  if (!response.ok()) co_return Attempt<Bytes>{std::move(response).error(), std::nullopt};
  auto body = co_await read_body(response.value().exchange);
  if (!body.ok()) co_return Attempt<Bytes>{std::move(body).error(), std::nullopt};
  const std::uint16_t status = response.value().status();
  if (!response.value().head.is_success()) {
    // An actor's own error is final: asking again would run the actor again.
    const bool final_answer = note_answer(answer, status, body.value());
    co_return Attempt<Bytes>{
        RuntimeError::invalid_response(fmt::format("status {}: {}", status_text(status), body_text(body.value()))),
        status, final_answer};
  }
  co_return Attempt<Bytes>{std::move(body).value(), std::nullopt};
}

runtime::Task<Result<Bytes>> Http2Client::ask_once(SocketAddr addr, std::string path, std::string msg_type,
                                                   Bytes payload) {
  auto attempt = co_await ask_attempt(addr, std::move(path), std::move(msg_type), std::move(payload), nullptr);
  co_return std::move(attempt.result);
}

runtime::Task<Result<Bytes>> Http2Client::ask(SocketAddr addr, std::string path, std::string msg_type,
                                              Bytes payload, PeerAnswer* answer) {
  auto self = shared_from_this();
  // Named locals: g++ 12 mishandles temporaries inside a co_await expression.
  auto attempt = [self, addr, path, msg_type, payload, answer]() {
    return self->ask_attempt(addr, path, msg_type, payload, answer);
  };
  auto loop = RetryExecutor::execute(retry_config_, true, std::move(attempt), retry_hooks_);
  try {
    auto result = co_await std::move(loop);
    co_return result;
  } catch (const boost::system::system_error&) {
    co_return cancelled_error();
  }
}

runtime::Task<Attempt<std::monostate>> Http2Client::tell_attempt(SocketAddr addr, std::string path,
                                                                 std::string msg_type, Bytes payload,
                                                                 PeerAnswer* answer) {
  if (answer != nullptr) *answer = PeerAnswer{};
  auto response = co_await send_request(addr, std::move(path), std::move(msg_type), std::move(payload),
                                        MessageMode::Tell);
  if (!response.ok()) co_return Attempt<std::monostate>{std::move(response).error(), std::nullopt};
  if (response.value().head.is_success()) co_return Attempt<std::monostate>{std::monostate{}, std::nullopt};
  auto body = co_await read_body(response.value().exchange);
  if (!body.ok()) co_return Attempt<std::monostate>{std::move(body).error(), std::nullopt};
  const std::uint16_t status = response.value().status();
  note_answer(answer, status, body.value());
  co_return Attempt<std::monostate>{
      RuntimeError::invalid_response(
          fmt::format("tell status {} to {}: {}", status_text(status), korvane::to_string(addr), body_text(body.value()))),
      status};
}

runtime::Task<Result<void>> Http2Client::tell_once(SocketAddr addr, std::string path, std::string msg_type,
                                                   Bytes payload) {
  auto attempt = co_await tell_attempt(addr, std::move(path), std::move(msg_type), std::move(payload), nullptr);
  if (!attempt.result.ok()) co_return std::move(attempt.result).error();
  co_return Result<void>();
}

runtime::Task<Result<void>> Http2Client::tell(SocketAddr addr, std::string path, std::string msg_type,
                                              Bytes payload, PeerAnswer* answer) {
  auto self = shared_from_this();
  auto attempt = [self, addr, path, msg_type, payload, answer]() {
    return self->tell_attempt(addr, path, msg_type, payload, answer);
  };
  auto loop = RetryExecutor::execute(retry_config_, false, std::move(attempt), retry_hooks_);
  try {
    auto result = co_await std::move(loop);
    if (!result.ok()) co_return std::move(result).error();
    co_return Result<void>();
  } catch (const boost::system::system_error&) {
    co_return cancelled_error();
  }
}

// ---------------------------------------------------------------------------

actor::Message Http2Client::streamed_reply(ClientResponse response) {
  auto channel = runtime::channel<actor::StreamItem>(kReplyItemsAhead);
  auto [tx, rx] = std::move(channel).value();
  std::shared_ptr<const RepliesEnd> end;
  {
    std::lock_guard lock(replies_mutex_);
    end = replies_end_;
  }
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                 pump_reply(std::move(response.exchange), std::move(tx), config_.stream_timeout, std::move(end)));
  return actor::Message::from_channel("", std::move(rx));
}

void Http2Client::end_streamed_replies(KorvaneError why) {
  std::shared_ptr<RepliesEnd> ending;
  {
    std::lock_guard lock(replies_mutex_);
    ending = std::exchange(replies_end_, std::make_shared<RepliesEnd>());
  }
  // Set before the cancel: a pump reads it only once it has seen the token cancelled.
  ending->why = std::move(why);
  ending->token.cancel();
}

runtime::Task<Result<actor::Message>> Http2Client::parse_response(ClientResponse response, PeerAnswer* answer) {
  if (!response.head.is_success()) {
    auto body = co_await read_body(response.exchange);
    if (!body.ok()) co_return std::move(body).error();
    note_answer(answer, response.status(), body.value());
    co_return RuntimeError::invalid_response(
        fmt::format("{} - {}", status_text(response.status()), body_text(body.value())));
  }
  if (response.head.streamed) co_return streamed_reply(std::move(response));
  auto body = co_await read_body(response.exchange);
  if (!body.ok()) co_return std::move(body).error();
  co_return actor::Message::single("", std::move(body).value());
}

runtime::Task<Result<actor::Message>> Http2Client::send_message(SocketAddr addr, std::string path,
                                                                std::string msg_type, Bytes payload,
                                                                PeerAnswer* answer) {
  auto response = co_await send_request(addr, std::move(path), std::move(msg_type), std::move(payload),
                                        MessageMode::Ask);
  if (!response.ok()) co_return std::move(response).error();
  co_return co_await parse_response(std::move(response).value(), answer);
}

runtime::Task<Result<actor::Message>> Http2Client::send_message_full(SocketAddr addr, std::string path,
                                                                     actor::Message message, PeerAnswer* answer) {
  if (auto* single = message.as_single()) {
    co_return co_await send_message(addr, std::move(path), std::move(single->msg_type), std::move(single->data),
                                    answer);
  }
  auto& stream = *message.as_stream();
  auto response = co_await send_stream_request(addr, std::move(path), std::move(stream.msg_type),
                                               std::move(stream.items));
  if (!response.ok()) co_return std::move(response).error();
  co_return co_await parse_response(std::move(response).value(), answer);
}

runtime::Task<Result<ClientResponse>> Http2Client::send_stream_request(SocketAddr addr, std::string path,
                                                                      std::string msg_type,
                                                                      actor::StreamReceiver items) {
  if (auto refused = check_request(path, msg_type)) co_return std::move(*refused);
  // The limit on the head counts from now, connecting included.
  const auto head_due = std::chrono::steady_clock::now() + config_.stream_timeout;
  const std::string addr_text = korvane::to_string(addr);
  const bool tls = config_.tls.has_value();
  // No-delay as on pooled connections: a body goes out in many small writes,
  // and without it each one can wait for the peer's delayed acknowledgement.
  auto dialled = co_await dial(addr, config_.connect_timeout, config_.tls, true);
  if (auto* failure = std::get_if<DialFailure>(&dialled)) {
    switch (failure->step) {
      case DialFailure::Step::ConnectTimeout:
        co_return RuntimeError::connection_failed(addr_text, "Connection timeout");
      case DialFailure::Step::Connect:
      case DialFailure::Step::NoDelay: co_return RuntimeError::connection_failed(addr_text, failure->text);
      case DialFailure::Step::Tls: co_return RuntimeError::tls_error(failure->text);
    }
  }
  ClientConnection::DriverLog log{kClientLogTarget, tls ? "TLS streaming connection ended" : "Streaming connection ended",
                                  tls ? "TLS streaming connection cancelled" : "Streaming connection cancelled"};
  auto sender = ClientConnection::start(std::move(std::get<ByteStream>(dialled)), client_settings(), cancel_token_, log);
  try {
    auto ready = co_await within(sender->ready(), config_.connect_timeout);
    std::optional<std::string> failed;
    if (!ready) {
      failed = fmt::format("timed out after {}ms", whole_millis(config_.connect_timeout));
    } else if (!ready->ok()) {
      failed = ready->error().runtime().text(0);
    }
    if (failed) {
      sender->close();
      if (tls) co_return RuntimeError::tls_error(*failed);
      co_return RuntimeError::protocol_error(fmt::format("HTTP/2 handshake failed: {}", *failed));
    }
  } catch (const boost::system::system_error&) {
    sender->close();
    co_return cancelled_error();
  }

  auto channel = runtime::channel<Bytes>(kStreamChannel);
  auto [body_tx, body_rx] = std::move(channel).value();
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                 feed_frames(std::move(body_tx), std::move(items), msg_type));
  ClientRequest request;
  request.authority = addr_text;
  request.path = std::move(path);
  request.headers = {
      {std::string(kHeaderMessageMode), std::string(to_string(MessageMode::Ask))},
      {std::string(kHeaderMessageType), std::move(msg_type)},
      {std::string(kHeaderRequestType), std::string(to_string(RequestType::Stream))},
      {std::string(kHeaderTraceparent), traceparent()},
      {std::string(kHeaderContentType), std::string(kOctetStream)},
  };
  request.body = std::move(body_rx);
  request.body_mode = BodyMode::StreamIfMarked;
  request.max_body_size = config_.max_body_size;
  request.head_timeout = config_.stream_timeout;
  request.head_deadline = head_due;
  request.body_timeout = config_.request_timeout;
  Exchange exchange = sender->submit(std::move(request));
  sender.reset();  // the exchange alone keeps the connection now
  try {
    auto head = co_await exchange.head();
    if (!head.ok() && head.error().is(RuntimeErrorKind::RequestTimeout)) co_return std::move(head).error();
    if (!head.ok()) {
      std::string reason = head.error().runtime().text(0);
      if (std::string_view(reason).starts_with(kRequestFailedPrefix)) reason.erase(0, kRequestFailedPrefix.size());
      if (tls) co_return RuntimeError::protocol_error(std::move(reason));
      co_return RuntimeError::protocol_error(fmt::format("Streaming request failed: {}", reason));
    }
    co_return ClientResponse{std::move(head).value(), std::move(exchange)};
  } catch (const boost::system::system_error&) {
    co_return cancelled_error();
  }
}

}  // namespace korvane::transport::http2
