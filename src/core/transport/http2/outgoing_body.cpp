/*
 * Hands a streamed reply's chunks from a producer coroutine to the HTTP/2 data reader. send waits
 * on room_ while kCapacity chunks are queued. read drains the front chunk piece by piece and
 * notifies room_ as each chunk empties. kick calls the attached ready hook only after a read found
 * nothing.
 */
#include "core/transport/http2/outgoing_body.hpp"

#include <algorithm>
#include <cstring>

#include "core/buffer_pool.hpp"

namespace korvane::transport::http2 {

runtime::Task<bool> OutgoingBody::send(Bytes chunk) {
  while (!abandoned_ && queue_.size() >= kCapacity) co_await room_.wait();
  if (abandoned_ || finished_) co_return false;
  queue_.push_back(std::move(chunk));
  kick();
  co_return true;
}

void OutgoingBody::finish() {
  if (finished_) return;
  finished_ = true;
  kick();
}

void OutgoingBody::kick() {
  if (!reader_waiting_ || abandoned_) return;
  reader_waiting_ = false;
  if (ready_) ready_();
}

OutgoingBody::Read OutgoingBody::read(std::uint8_t* out, std::size_t capacity) {
  Read result;
  if (queue_.empty()) {
    if (finished_) {
      result.end = true;
    } else {
      result.wait = true;
      reader_waiting_ = true;
    }
    return result;
  }
  auto& front = queue_.front();
  // A 20000-byte chunk read with capacity 16384 gives 16384, then 3616 bytes.
  const std::size_t n = std::min(capacity, front.size() - offset_);
  if (n > 0) std::memcpy(out, front.data() + offset_, n);
  offset_ += n;
  result.length = n;
  if (offset_ == front.size()) {
    recycle_buffer(std::move(front));
    queue_.pop_front();
    offset_ = 0;
    room_.notify();
    result.end = queue_.empty() && finished_;
  }
  return result;
}

void OutgoingBody::abandon() {
  abandoned_ = true;
  queue_.clear();
  ready_ = nullptr;
  room_.notify();
}

}  // namespace korvane::transport::http2
