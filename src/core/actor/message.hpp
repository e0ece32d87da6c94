// What actors receive and answer: a single typed payload, or a typed stream of
// further messages (each item a message or an error).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/actor/address.hpp"
#include "core/actor/stop_reason.hpp"
#include "core/bytes.hpp"
#include "core/json_to.hpp"
#include "core/result.hpp"
#include "core/runtime/channel.hpp"

namespace korvane::actor {

class Message;

// One item of a stream message.
using StreamItem = Result<Message>;
// The receiving end a stream message reads its items from; the stream ends when
// every sending end is gone.
using StreamReceiver = runtime::Receiver<StreamItem>;

// The message type of a packed termination notice.
inline constexpr std::string_view kTerminationNoticeType =
    "(korvane_actor::actor::traits::ActorId, korvane_actor::actor::traits::StopReason)";

class Message {
 public:
  struct Single {
    std::string msg_type;
    Bytes data;
  };
  struct Stream {
    // The type of the stream as a whole, and the default type of its items.
    std::string msg_type;
    StreamReceiver items;
  };

  static Message single(std::string_view msg_type, Bytes data);
  static Message from_channel(std::string_view msg_type, StreamReceiver items);
  // A termination notice (the stopped actor and the reason) in the record
  // encoding, typed kTerminationNoticeType.
  static Result<Message> pack(const std::pair<ActorId, StopReason>& notice);

  Message(Single single) : v_(std::move(single)) {}  // NOLINT: implicit by design
  Message(Stream stream) : v_(std::move(stream)) {}  // NOLINT: implicit by design
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  // A large payload goes back to the buffer pool, for the next one to reuse.
  ~Message();

  bool is_single() const noexcept { return v_.index() == 0; }
  bool is_stream() const noexcept { return v_.index() == 1; }
  const std::string& msg_type() const noexcept;
  // The payload of a single message; empty for a stream.
  const Bytes& data() const noexcept;
  Single* as_single() noexcept { return std::get_if<Single>(&v_); }
  const Single* as_single() const noexcept { return std::get_if<Single>(&v_); }
  Stream* as_stream() noexcept { return std::get_if<Stream>(&v_); }

  // The payload of a single message as one JSON value, optionally followed by
  // whitespace only, nested no deeper than kMaxJsonDepth.
  Result<nlohmann::json> parse_json() const;
  // The same, converted to T; a number T cannot hold is refused.
  template <class T>
  Result<T> parse() const {
    auto json = parse_json();
    if (!json.ok()) return std::move(json).error();
    return json_to<T>(json.value());
  }

 private:
  std::variant<Single, Stream> v_;
};

}  // namespace korvane::actor
