// One request on a server connection, shared between the connection, which
// fills in the head and the body as frames arrive, and the request's task,
// which reads them and hands over the response. The task may outlive the
// connection: then the body ends with an error and the response is dropped.
//
// Everything runs on the connection's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/bytes.hpp"
#include "core/runtime/task.hpp"
#include "core/transport/http2/body_budget.hpp"
#include "core/transport/http2/connection.hpp"
#include "core/transport/http2/local_signal.hpp"
#include "core/transport/http2/response.hpp"

namespace korvane::transport::http2 {

class ServerStream {
 public:
  // `header_list_limit` bounds the request's header list as HTTP/2 counts it;
  // `bodies` is what the bodies of the connection may hold together.
  ServerStream(std::int32_t id, std::shared_ptr<Connection> connection, std::size_t header_list_limit,
               std::shared_ptr<BodyBudget> bodies);
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The connection's executor, where the stream is used.
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // --- the request head ---
  const std::string& method() const noexcept { return method_; }
  // The path of the request target, without the query.
  std::string_view path() const noexcept;
  // The query after "?", if the target has one.
  std::optional<std::string_view> query() const noexcept;
  // The first value of a header (names in lower case).
  std::optional<std::string_view> header(std::string_view name) const noexcept;
  // The body length the head declares (content-length), if it declares one.
  std::optional<std::size_t> declared_length() const noexcept;
  // The header list grew past its limit: none of it past the limit was kept.
  bool header_list_too_large() const noexcept { return header_list_size_ > header_list_limit_; }
  std::size_t header_list_limit() const noexcept { return header_list_limit_; }

  // --- the request body ---
  struct Piece {
    enum class Kind { Data, End, Error };
    Kind kind = Kind::End;
    Bytes data;
    std::string error;
  };
  // The next chunk, the end, or why the body broke off. Taking a chunk gives
  // its stream's flow-control credit back to the sender (the connection's
  // went back as it arrived), so a body nobody reads holds up its own stream
  // only.
  runtime::Task<Piece> next_piece();
  // Waits until `claim` can grow to `size` bytes of the connection's budget,
  // and grows it; false when it never could (see BodyBudget), when no room
  // came within the budget's patience, or when the body broke off meanwhile
  // (broken()).
  runtime::Task<bool> wait_for_room(BodyBudget::Claim& claim, std::size_t size);
  bool broken() const noexcept { return body_error_.has_value(); }
  struct WholeBody {
    // Crowded: the connection's bodies all wait for room in its budget, this
    // one too, so none could be completed; or this one waited for room longer
    // than the budget's patience.
    enum class Outcome { Complete, TooLarge, Crowded, Failed };
    Outcome outcome = Outcome::Complete;
    Bytes bytes;
    std::string error;
    BodyBudget::Claim claim;  // the share of the connection's budget `bytes` holds
  };
  // A share of the connection's body budget, empty at first.
  BodyBudget::Claim claim_body() const { return BodyBudget::Claim(bodies_); }
  // The whole body; reading stops as soon as it grows past `limit`.
  runtime::Task<WholeBody> read_whole(std::size_t limit);
  // The same without waiting, when the whole body has already arrived;
  // nothing otherwise (nothing is taken then).
  std::optional<WholeBody> take_whole(std::size_t limit);

  // --- the response ---
  // Sends the response, unless the stream or its connection is gone (then a
  // streamed body is abandoned). A reply to HEAD goes out without its body.
  void respond(Http2Response response);

  // --- the connection's side ---
  // Keeps a field of the head, unless the list has grown past its limit.
  void add_header(std::string_view name, std::string_view value);
  void on_data(const std::uint8_t* data, std::size_t length);
  void on_body_end();
  // Our side has sent END_STREAM: a body the handler did not read to its end
  // is refused with RST_STREAM, so the sender stops instead of waiting for
  // credit that never comes.
  void on_end_stream_sent();
  void on_closed(std::uint32_t error_code);
  // The connection is gone.
  void detach();

  bool body_ended() const noexcept { return body_ended_; }
  // The stream has closed or its connection has gone.
  bool closed() const noexcept { return !connection_; }

 private:
  // Hands out the next received chunk and gives its credit back.
  Bytes take_chunk();
  // Refuses a body that found no room: crowded, or broken off meanwhile.
  void refuse_for_room(WholeBody& whole) const;

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user);
  void close_with(std::string error);

  std::int32_t id_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Connection> connection_;  // null once closed
  std::string method_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t header_list_limit_;
  std::size_t header_list_size_ = 0;
  std::shared_ptr<BodyBudget> bodies_;

  // Received chunks; those before `taken_` have been handed out. Most bodies
  // are one chunk: it is kept in place, without a list on the heap.
  boost::container::small_vector<Bytes, 1> chunks_;
  std::size_t taken_ = 0;
  std::size_t unconsumed_ = 0;  // received bytes whose stream credit is not given back
  bool body_ended_ = false;
  std::optional<std::string> body_error_;
  LocalSignal arrived_;

  bool head_only_ = false;
  Bytes reply_;
  std::size_t reply_offset_ = 0;
  std::shared_ptr<OutgoingBody> streamed_;
};

}  // namespace korvane::transport::http2
