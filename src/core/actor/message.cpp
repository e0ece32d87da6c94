/*
 * Builds single and stream messages, packs termination notices in the record encoding and reads a
 * single message's payload as JSON. A single message hands its payload to the buffer pool when
 * destroyed.
 */
#include "core/actor/message.hpp"

#include "core/buffer_pool.hpp"
#include "core/json_text.hpp"

namespace korvane::actor {

Message Message::single(std::string_view msg_type, Bytes data) {
  return Single{std::string(msg_type), std::move(data)};
}

Message::~Message() {
  // recycle_buffer keeps only buffers of pooled size and frees smaller ones, so small payloads
  // cost nothing extra here.
  if (auto* single = as_single()) recycle_buffer(std::move(single->data));
}

Message Message::from_channel(std::string_view msg_type, StreamReceiver items) {
  return Stream{std::string(msg_type), std::move(items)};
}

Result<Message> Message::pack(const std::pair<ActorId, StopReason>& notice) {
  RecordWriter w;
  // Notice layout: the actor id's 128-bit record, then the reason's variant index and, for Failed,
  // its text.
  notice.first.write_record(w);
  notice.second.write_record(w);
  return single(kTerminationNoticeType, std::move(w).take());
}

const std::string& Message::msg_type() const noexcept {
  return std::visit([](const auto& m) -> const std::string& { return m.msg_type; }, v_);
}

const Bytes& Message::data() const noexcept {
  // A function-local static, so a stream can return a reference that outlives the call.
  static const Bytes kEmpty;
  if (const auto* single = as_single()) return single->data;
  return kEmpty;
}

Result<nlohmann::json> Message::parse_json() const {
  const auto* single = as_single();
  // A stream carries no payload of its own to parse; its items must be read from its receiver.
  if (single == nullptr) return RuntimeError::other("Cannot parse stream message");
  // The reader refuses anything but whitespace (space, tab, line feed,
  // carriage return) after the value, and values nested too deep to walk.
  return parse_json_text(as_text(single->data));
}

}  // namespace korvane::actor
