// Stream frames: the self-delimiting records that carry the items of a stream
// message in an HTTP/2 body. Layout, big-endian and packed:
//   u32 frame_len (bytes after this field)
//   u8  flags (bit 0 end, bit 1 error present)
//   u16 msg_type_len, msg_type
//   u32 data_len, data
//   [u16 error_len, error]   only with bit 1 set
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kNestedStreamError = "Nested streams are not supported";

struct StreamFrame {
  std::string msg_type;
  Bytes data;
  std::optional<std::string> error;
  bool end = false;

  // The frame of one item; an empty msg_type takes default_msg_type.
  static StreamFrame data_frame(std::string_view msg_type, ByteView data, std::string_view default_msg_type);
  // The bytes of data_frame(...).to_binary(), with the payload copied once,
  // straight into them.
  static Result<Bytes> encode_data(std::string_view msg_type, ByteView data, std::string_view default_msg_type);
  // End flag set, carrying the text of a failed item.
  static StreamFrame error_frame(std::string text);
  // The end marker.
  static StreamFrame end_frame();

  // The frame's bytes. A msg_type over 65,535 bytes or a frame over the 32-bit
  // length is refused; an error text over 65,535 bytes is cut at a character
  // boundary, so that the failure it reports still travels.
  Result<Bytes> to_binary() const;
  // Decodes exactly one frame: its length field and the bytes it announces.
  static Result<StreamFrame> from_binary(ByteView bytes);

  friend bool operator==(const StreamFrame&, const StreamFrame&) = default;
};

// The encoded frame of one outgoing stream item: a single message as a data
// frame (an empty type takes the default), a failed item as an error frame with
// its displayed text, a nested stream as the error frame that refuses it. An
// item whose frame cannot be encoded travels as the error frame of that failure.
Bytes encode_item_frame(const actor::StreamItem& item, std::string_view default_msg_type);

// The same frame in two pieces sent one after the other: for a single message
// with kSeparateFrameData bytes of data or more, the frame's head and then the
// data itself, taken from the item uncopied; for anything else, the whole frame
// and nothing.
struct ItemFrame {
  Bytes head;
  Bytes data;
};
inline constexpr std::size_t kSeparateFrameData = 64 * 1024;
ItemFrame take_item_frame(actor::StreamItem& item, std::string_view default_msg_type);

// One item of a stream as a frame carries it.
struct FrameItem {
  std::string msg_type;
  Bytes data;
  friend bool operator==(const FrameItem&, const FrameItem&) = default;
};

// What a received frame stands for: the failure it reports (an Other error with
// its text, whatever else it carries), nothing (the end marker without data), or
// an item with the frame's own type.
Result<std::optional<FrameItem>> frame_to_item(const StreamFrame& frame);
// The same, taking the frame's data over instead of copying it (a received
// frame's data comes from the buffer pool, and its reader gives it back).
Result<std::optional<FrameItem>> frame_to_item(StreamFrame&& frame);

// Reassembles frames from body chunks of any size. Bytes are buffered only as they
// arrive, and a declared length reserves nothing: a large data frame
// (kDirectFrameData bytes of data and more, up to kDirectFrameDataMost) whose
// head has arrived gets a buffer of its own, into which the rest of its data
// is copied straight from the chunks, growing towards the declared size as
// they come.
class BinaryFrameParser {
 public:
  static constexpr std::size_t kDirectFrameData = 64 * 1024;
  static constexpr std::size_t kDirectFrameDataMost = 16 * 1024 * 1024;

  void push(ByteView chunk);
  // Every complete frame, decoded in order; a frame that fails to decode is
  // consumed and reported in its place. An incomplete frame stays.
  std::vector<Result<StreamFrame>> parse_all();
  // Bytes received and not yet split into frames.
  std::size_t buffered() const noexcept { return in_buffer() + (direct_ ? direct_->received : 0); }
  // The memory the parser holds for the incomplete frame: its buffers' capacities.
  std::size_t held() const noexcept { return buffer_.capacity() + (direct_ ? direct_->frame.data.capacity() : 0); }
  // The whole size its length field declares for the incomplete frame, once
  // that field has arrived.
  std::optional<std::uint64_t> next_frame_size() const noexcept;

 private:
  // A large data frame being received into its own buffer.
  struct Direct {
    StreamFrame frame;
    std::size_t data_left = 0;  // data still to come
    std::size_t skip_left = 0;  // bytes after the data, still to come, that decoding ignores
    std::uint64_t size = 0;     // the whole frame, length field included
    std::size_t received = 0;
  };
  std::size_t in_buffer() const noexcept { return buffer_.size() - start_; }
  // Takes the frame at the front of the buffer into a Direct, if it is one.
  void start_direct();
  // Feeds the frame under way; what is left of the chunk once it is complete.
  ByteView feed_direct(ByteView chunk);

  Bytes buffer_;
  std::size_t start_ = 0;
  std::optional<Direct> direct_;
  // Frames received directly, complete and not yet handed out: they come
  // before anything in the buffer.
  std::vector<StreamFrame> completed_;
};

}  // namespace korvane::transport::http2
