#include "core/transport/http2/server_streaming.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/runtime/runtime.hpp"
#include "core/transport/http2/stream.hpp"

namespace korvane::transport::http2 {
namespace {

using actor::Message;
using actor::StreamItem;

void spawn_here(const boost::asio::any_io_executor& executor, runtime::Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) runtime::log_task_exception(error);
  });
}

runtime::Task<void> read_request_frames(std::shared_ptr<ServerStream> body, runtime::Sender<StreamItem> items,
                                        std::size_t limit) {
  BinaryFrameParser parser;
  // The partial frame counts against what the connection's bodies may hold.
  auto held = body->claim_body();
  for (;;) {
    auto piece = co_await body->next_piece();
    if (piece.kind == ServerStream::Piece::Kind::End) co_return;
    if (piece.kind == ServerStream::Piece::Kind::Error) {
      co_await items.send(StreamItem(RuntimeError::other(std::move(piece.error))));
      co_return;
    }
    parser.push(piece.data);
    for (auto& entry : parser.parse_all()) {
      if (!entry.ok()) {
        co_await items.send(StreamItem(RuntimeError::other(entry.error().display())));
        co_return;
      }
      auto item = frame_to_item(std::move(entry).value());
      if (!item.ok()) {
        co_await items.send(StreamItem(std::move(item).error()));
        co_return;
      }
      if (!item.value()) continue;
      auto message = Message::single(item.value()->msg_type, std::move(item.value()->data));
      if (!co_await items.send(StreamItem(std::move(message)))) co_return;
    }
    // What is left is one incomplete frame, which may not grow past the limit:
    // one declared larger is refused as soon as its length field is in.
    const auto pending = parser.next_frame_size();
    if (parser.buffered() > limit || (pending && *pending > limit)) {
      co_await items.send(StreamItem(RuntimeError::other(fmt::format("Stream frame exceeds {} bytes", limit))));
      co_return;
    }
    // What the partial frame holds; while the budget has no room for it the
    // next chunk is not taken. It counts for no more than the limit: its
    // bytes are within it, and what the buffers hold besides (an empty head
    // buffer, a pooled buffer a little larger than asked) is no reason to
    // refuse a frame of exactly the limit.
    const std::size_t share = std::min(parser.held(), limit);
    bool room = held.resize(share);
    if (!room) room = co_await body->wait_for_room(held, share);
    if (!room && !body->broken()) {
      co_await items.send(StreamItem(RuntimeError::other(held.budget()->exceeded_text())));
      co_return;
    }
  }
}

runtime::Task<void> pump_reply(actor::StreamReceiver items, std::string default_type,
                               std::shared_ptr<OutgoingBody> body) {
  for (;;) {
    auto next = co_await items.recv();
    if (!next) break;
    auto frame = take_item_frame(*next, default_type);
    bool sent = co_await body->send(std::move(frame.head));
    if (sent && !frame.data.empty()) sent = co_await body->send(std::move(frame.data));
    if (!sent) {
      // The peer is gone: stop without taking further items.
      body->finish();
      co_return;
    }
  }
  (void)co_await body->send(StreamFrame::end_frame().to_binary().value());
  body->finish();
}

}  // namespace

actor::Message parse_streaming_request(std::shared_ptr<ServerStream> body, std::string msg_type, std::size_t limit) {
  auto made = runtime::channel<StreamItem>(kStreamItemCapacity);
  auto [sender, receiver] = std::move(made).value();
  auto executor = body->executor();
  spawn_here(executor, read_request_frames(std::move(body), std::move(sender), limit));
  return Message::from_channel(msg_type, std::move(receiver));
}

void start_reply_pump(actor::StreamReceiver items, std::string default_type, std::shared_ptr<OutgoingBody> body) {
  auto executor = body->executor();
  spawn_here(executor, pump_reply(std::move(items), std::move(default_type), std::move(body)));
}

}  // namespace korvane::transport::http2
