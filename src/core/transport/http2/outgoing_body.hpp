// The body of a streamed reply: a bounded queue of chunks between the task that
// produces them and the HTTP/2 stream that sends them, one DATA frame per chunk
// (a chunk over the frame size takes several).
//
// Producer and stream live on the same connection context; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "core/bytes.hpp"
#include "core/runtime/task.hpp"
#include "core/transport/http2/local_signal.hpp"

namespace korvane::transport::http2 {

class OutgoingBody {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit OutgoingBody(const boost::asio::any_io_executor& executor) : executor_(executor) {}
  OutgoingBody(const OutgoingBody&) = delete;
  OutgoingBody& operator=(const OutgoingBody&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // --- producer ---
  // Queues the chunk, waiting while kCapacity chunks are queued; false once the
  // body is abandoned (the stream is gone), and the chunk is dropped.
  runtime::Task<bool> send(Bytes chunk);
  // Nothing follows the chunks queued so far.
  void finish();

  // --- stream ---
  // `ready` is called when a chunk or the end arrives after read() found none.
  void attach(std::function<void()> ready) { ready_ = std::move(ready); }
  struct Read {
    std::size_t length = 0;  // bytes copied
    bool end = false;        // the body is complete with these bytes
    bool wait = false;       // nothing to send yet
  };
  // Copies up to `capacity` bytes of the front chunk.
  Read read(std::uint8_t* out, std::size_t capacity);
  // The stream is gone: waiting and later sends fail; queued chunks are dropped.
  void abandon();
  bool abandoned() const noexcept { return abandoned_; }

 private:
  void kick();

  boost::asio::any_io_executor executor_;
  std::deque<Bytes> queue_;
  std::size_t offset_ = 0;  // bytes of the front chunk already read
  bool finished_ = false;
  bool abandoned_ = false;
  bool reader_waiting_ = false;
  std::function<void()> ready_;
  LocalSignal room_;
};

}  // namespace korvane::transport::http2
