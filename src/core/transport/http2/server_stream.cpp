#include "core/transport/http2/server_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/buffer_pool.hpp"
#include "core/transport/http2/protocol.hpp"

namespace korvane::transport::http2 {

ServerStream::ServerStream(std::int32_t id, std::shared_ptr<Connection> connection, std::size_t header_list_limit,
                           std::shared_ptr<BodyBudget> bodies)
    : id_(id),
      executor_(connection->get_executor()),
      connection_(std::move(connection)),
      header_list_limit_(header_list_limit),
      bodies_(std::move(bodies)) {}

std::string_view ServerStream::path() const noexcept {
  const std::string_view target = target_;
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> ServerStream::query() const noexcept {
  const auto at = target_.find('?');
  if (at == std::string::npos) return std::nullopt;
  return std::string_view(target_).substr(at + 1);
}

std::optional<std::string_view> ServerStream::header(std::string_view name) const noexcept {
  for (const auto& [key, value] : headers_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void ServerStream::add_header(std::string_view name, std::string_view value) {
  // As HTTP/2 counts a header list: each field's name and value and 32 more.
  // A block may name a large field of the decoder's table again and again in
  // a byte each: once past the limit, nothing more is copied.
  if (header_list_too_large()) return;
  header_list_size_ += name.size() + value.size() + 32;
  if (header_list_too_large()) {
    headers_.clear();
    return;
  }
  if (name == ":method") {
    method_ = value;
    head_only_ = value == "HEAD";
  } else if (name == ":path") {
    target_ = value;
  } else if (!name.starts_with(':')) {
    if (headers_.empty()) headers_.reserve(8);
    headers_.emplace_back(name, value);
  }
}

std::optional<std::size_t> ServerStream::declared_length() const noexcept {
  return read_content_length(header(kHeaderContentLength));
}

// --- request body -------------------------------------------------------------

void ServerStream::on_data(const std::uint8_t* data, std::size_t length) {
  chunks_.emplace_back(data, data + length);
  unconsumed_ += length;
  arrived_.notify();
}

void ServerStream::on_body_end() {
  body_ended_ = true;
  arrived_.notify();
}

Bytes ServerStream::take_chunk() {
  Bytes chunk = std::move(chunks_[taken_++]);
  if (taken_ == chunks_.size()) {
    chunks_.clear();
    taken_ = 0;
  }
  // The connection's credit went back as the bytes arrived.
  const std::size_t n = std::min(chunk.size(), unconsumed_);
  if (connection_ && n > 0) {
    unconsumed_ -= n;
    nghttp2_session_consume_stream(connection_->session(), id_, n);
    connection_->wake();
  }
  return chunk;
}

namespace {

// Wakes a body waiting for room once it has waited long enough. Its timer's
// handler may run after the wait has ended: it finds the signal gone then.
struct Patience {
  LocalSignal* signal = nullptr;
  bool over = false;
};

}  // namespace

runtime::Task<bool> ServerStream::wait_for_room(BodyBudget::Claim& claim, std::size_t size) {
  if (claim.resize(size)) co_return true;
  auto patience = std::make_shared<Patience>(Patience{&arrived_, false});
  boost::asio::steady_timer timer(executor_, claim.budget()->patience());
  timer.async_wait([patience](const boost::system::error_code& ec) {
    if (ec || patience->signal == nullptr) return;
    patience->over = true;
    patience->signal->notify();
  });
  // Also when the wait is cut short by its coroutine's end.
  struct Done {
    Patience& patience;
    ~Done() { patience.signal = nullptr; }
  } done{*patience};
  while (!claim.resize(size)) {
    if (body_error_ || patience->over || !claim.start_waiting(arrived_, size)) co_return false;
    co_await arrived_.wait();
    claim.stop_waiting();
  }
  co_return true;
}

namespace {

using Outcome = ServerStream::WholeBody::Outcome;

void refuse(ServerStream::WholeBody& whole, Outcome outcome) {
  whole.outcome = outcome;
  Bytes().swap(whole.bytes);
  whole.claim.release();
}

// Adds a chunk to a body read whole, whose share of the budget already
// covers the capacity it grows to. A body that declared its length grows
// towards it as its bytes arrive (the session has checked that the body
// keeps to it).
void append_chunk(ServerStream::WholeBody& whole, Bytes chunk, std::optional<std::size_t> declared) {
  if (whole.bytes.empty() && grown_capacity(whole.bytes, chunk.size(), declared) == chunk.size()) {
    whole.bytes = std::move(chunk);
  } else {
    append_growing(whole.bytes, chunk, declared);
  }
  // What the body holds, when the budget has room for it: a pooled buffer
  // may be a little larger than asked, which is no reason to refuse or wait.
  (void)whole.claim.resize(std::max(whole.claim.size(), whole.bytes.capacity()));
}

}  // namespace

runtime::Task<ServerStream::Piece> ServerStream::next_piece() {
  while (taken_ == chunks_.size() && !body_ended_ && !body_error_) {
    co_await arrived_.wait();
  }
  Piece piece;
  if (taken_ < chunks_.size()) {
    piece.kind = Piece::Kind::Data;
    piece.data = take_chunk();
  } else if (body_ended_) {
    piece.kind = Piece::Kind::End;
  } else {
    piece.kind = Piece::Kind::Error;
    piece.error = *body_error_;
  }
  co_return piece;
}

runtime::Task<ServerStream::WholeBody> ServerStream::read_whole(std::size_t limit) {
  WholeBody whole;
  whole.claim = claim_body();
  const auto declared = declared_length();
  if (declared && *declared > limit) {
    refuse(whole, Outcome::TooLarge);
    co_return whole;
  }
  // A declared body takes its whole share before its first byte is read: the
  // bodies that hold shares can then always be completed.
  if (declared) {
    const bool room = co_await wait_for_room(whole.claim, *declared);
    if (!room) {
      refuse_for_room(whole);
      co_return whole;
    }
  }
  for (;;) {
    auto piece = co_await next_piece();
    if (piece.kind == Piece::Kind::End) co_return whole;
    if (piece.kind == Piece::Kind::Error) {
      refuse(whole, Outcome::Failed);
      whole.error = std::move(piece.error);
      co_return whole;
    }
    const std::size_t needed = whole.bytes.size() + piece.data.size();
    if (needed > limit) {
      refuse(whole, Outcome::TooLarge);
      co_return whole;
    }
    const std::size_t capacity = grown_capacity(whole.bytes, needed, declared);
    if (capacity > whole.claim.size()) {
      const bool room = co_await wait_for_room(whole.claim, capacity);
      if (!room) {
        refuse_for_room(whole);
        co_return whole;
      }
    }
    append_chunk(whole, std::move(piece.data), declared);
  }
}

void ServerStream::refuse_for_room(WholeBody& whole) const {
  refuse(whole, body_error_ ? Outcome::Failed : Outcome::Crowded);
  if (body_error_) whole.error = *body_error_;
}

std::optional<ServerStream::WholeBody> ServerStream::take_whole(std::size_t limit) {
  if (!body_ended_) return std::nullopt;
  std::size_t total = 0;
  for (std::size_t i = taken_; i < chunks_.size(); ++i) total += chunks_[i].size();
  WholeBody whole;
  whole.claim = claim_body();
  if (total > limit) {
    while (taken_ < chunks_.size()) (void)take_chunk();
    refuse(whole, Outcome::TooLarge);
    return whole;
  }
  // A body the budget has no room for now waits for it in read_whole.
  if (!whole.claim.resize(total)) return std::nullopt;
  if (chunks_.size() - taken_ > 1) whole.bytes = take_buffer(total);
  while (taken_ < chunks_.size()) append_chunk(whole, take_chunk(), total);
  return whole;
}

// --- response -------------------------------------------------------------------

void ServerStream::respond(Http2Response response) {
  if (!connection_) {
    if (response.streamed) response.streamed->abandon();
    return;
  }
  const std::string status = std::to_string(response.status);
  // A large reply sent in one piece says its length: the caller can take a
  // buffer of that size at once instead of growing one.
  std::string length;
  if (!head_only_ && !response.streamed && response.body.size() >= kDeclaredLengthMin) {
    length = std::to_string(response.body.size());
  }
  // Nearly every response has a few headers: their entries stay on the stack.
  constexpr std::size_t kInline = 8;
  std::array<nghttp2_nv, kInline> inline_head;
  std::vector<nghttp2_nv> heap_head;
  const std::size_t count = response.headers.size() + 1 + (length.empty() ? 0 : 1);
  nghttp2_nv* head = inline_head.data();
  if (count > kInline) {
    heap_head.resize(count);
    head = heap_head.data();
  }
  std::size_t filled = 0;
  auto add = [head, &filled](std::string_view name, std::string_view value) {
    head[filled++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  add(":status", status);
  for (const auto& [name, value] : response.headers) add(name, value);
  if (!length.empty()) add(kHeaderContentLength, length);

  if (head_only_ && response.streamed) response.streamed->abandon();
  const bool has_body = !head_only_ && (response.streamed || !response.body.empty());
  nghttp2_data_provider provider{};
  if (has_body) {
    reply_ = std::move(response.body);
    streamed_ = std::move(response.streamed);
    provider.source.ptr = this;
    provider.read_callback = &ServerStream::read_body;
    if (streamed_) {
      streamed_->attach([this] {
        if (!connection_) return;
        nghttp2_session_resume_data(connection_->session(), id_);
        connection_->wake();
      });
    }
  }
  nghttp2_submit_response(connection_->session(), id_, head, filled, has_body ? &provider : nullptr);
  connection_->wake();
}

ssize_t ServerStream::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* self = static_cast<ServerStream*>(source->ptr);
  if (self->streamed_) {
    const auto read = self->streamed_->read(buf, length);
    if (read.wait) return NGHTTP2_ERR_DEFERRED;
    if (read.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(read.length);
  }
  const std::size_t n = std::min(length, self->reply_.size() - self->reply_offset_);
  std::memcpy(buf, self->reply_.data() + self->reply_offset_, n);
  self->reply_offset_ += n;
  if (self->reply_offset_ == self->reply_.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    Bytes().swap(self->reply_);
  }
  return static_cast<ssize_t>(n);
}

// --- end of the stream ------------------------------------------------------------

void ServerStream::on_end_stream_sent() {
  if (body_ended_ || !connection_) return;
  nghttp2_submit_rst_stream(connection_->session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_NO_ERROR);
}

void ServerStream::on_closed(std::uint32_t error_code) {
  if (!connection_) return;
  unconsumed_ = 0;
  // Most streams close with their body read: then nobody reads the reason.
  if (body_ended_ || body_error_) {
    close_with({});
  } else {
    close_with(fmt::format("stream closed: {}", nghttp2_http2_strerror(error_code)));
  }
}

void ServerStream::detach() { close_with("connection closed"); }

void ServerStream::close_with(std::string error) {
  connection_.reset();
  if (!body_ended_ && !body_error_) body_error_ = std::move(error);
  arrived_.notify();
  if (streamed_) streamed_->abandon();
}

}  // namespace korvane::transport::http2
