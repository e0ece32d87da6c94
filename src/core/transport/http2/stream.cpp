/*
 * Encodes and decodes the stream frames laid out in stream.hpp. Writer appends big-endian fields
 * to an output buffer and Reader reads them back, relying on its callers to check remaining()
 * first. encode_frame is the one encoder behind to_binary, encode_data and the error fallbacks of
 * encode_item_frame, while take_item_frame writes only a head so a large payload can follow
 * uncopied. BinaryFrameParser buffers chunks and cuts complete frames out of them. An incomplete
 * large data frame moves into a Direct of its own, whose finished frames wait in completed_ and
 * are handed out before anything still buffered.
 */
#include "core/transport/http2/stream.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/buffer_pool.hpp"
#include "core/text.hpp"

namespace korvane::transport::http2 {
namespace {

// Bound of the u16 length fields (msg_type and error text); kMaxFrameLen bounds the u32 frame_len
// field.
constexpr std::size_t kMaxShortField = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kMaxFrameLen = std::numeric_limits<std::uint32_t>::max();

RuntimeError frame_error(std::string text) { return RuntimeError::other(std::move(text)); }

// The longest prefix of at most `limit` bytes that does not split a character.
std::size_t utf8_prefix(std::string_view text, std::size_t limit) {
  // Example: for "aé" (é is two bytes) and limit 2, text[2] is a continuation byte, so end steps
  // back to 1. When text is longer than limit, text[limit] is inside the string.
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that crosses the limit.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

class Writer {
 public:
  // `size` is the full encoded size the caller computed, so the appends below fill the buffer
  // without regrowing it.
  explicit Writer(std::size_t size) : out_(take_buffer(size)) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  // High byte first; u32 is two u16 calls, so 0x01020304 goes out as 01 02 03 04.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads fields from the bytes of one frame; never past their end.
class Reader {
 public:
  explicit Reader(ByteView bytes) : bytes_(bytes) {}
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // No bounds check here: from_binary tests remaining() before every read and take.
  std::uint8_t u8() { return bytes_[pos_++]; }
  std::uint16_t u16() {
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // `n` must not exceed remaining(); the view points into the frame's bytes, so it lives only as
  // long as they do.
  ByteView take(std::size_t n) {
    ByteView v = bytes_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The error names the field and the offset of the first bad byte within that field.
Result<std::string> utf8_text(ByteView bytes, std::string_view what) {
  if (auto at = invalid_utf8_at(as_text(bytes))) {
    return frame_error(fmt::format("Invalid UTF-8 in {}: invalid UTF-8 sequence at byte {}", what, *at));
  }
  return std::string(as_text(bytes));
}

}  // namespace

StreamFrame StreamFrame::data_frame(std::string_view msg_type, ByteView data, std::string_view default_msg_type) {
  StreamFrame frame;
  frame.msg_type = std::string(msg_type.empty() ? default_msg_type : msg_type);
  frame.data.assign(data.begin(), data.end());
  return frame;
}

// Setting the end flag makes an error frame close the stream on the receiving side as well.
StreamFrame StreamFrame::error_frame(std::string text) {
  StreamFrame frame;
  frame.error = std::move(text);
  frame.end = true;
  return frame;
}

StreamFrame StreamFrame::end_frame() {
  StreamFrame frame;
  frame.end = true;
  return frame;
}

namespace {

Result<Bytes> encode_frame(std::string_view msg_type, ByteView data, const std::optional<std::string>& error,
                           bool end) {
  if (msg_type.size() > kMaxShortField) {
    return frame_error(fmt::format("Stream frame msg_type too long: {} bytes, at most {}", msg_type.size(),
                                   kMaxShortField));
  }
  // The error text is cut rather than refused, so only an oversized msg_type or an overall length
  // over 32 bits can fail.
  const std::size_t error_size = error ? utf8_prefix(*error, kMaxShortField) : 0;
  // 7 counts the flags (1), msg_type length (2) and data length (4). Example: type "a" with 3 data
  // bytes and no error gives 7 + 1 + 3 = 11, which is 15 bytes on the wire.
  const std::uint64_t frame_len = 7 + std::uint64_t{msg_type.size()} + data.size() + (error ? 2 + error_size : 0);
  if (frame_len > kMaxFrameLen) {
    return frame_error(fmt::format("Stream frame too large: {} bytes, at most {}", frame_len, kMaxFrameLen));
  }
  Writer w(static_cast<std::size_t>(4 + frame_len));
  w.u32(static_cast<std::uint32_t>(frame_len));
  // Bit 0 is end and bit 1 is error present, matching the bits from_binary and start_direct test.
  w.u8(static_cast<std::uint8_t>((end ? 1 : 0) | (error ? 2 : 0)));
  w.u16(static_cast<std::uint16_t>(msg_type.size()));
  w.bytes(msg_type.data(), msg_type.size());
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.bytes(data.data(), data.size());
  if (error) {
    w.u16(static_cast<std::uint16_t>(error_size));
    w.bytes(error->data(), error_size);
  }
  return w.take();
}

}  // namespace

Result<Bytes> StreamFrame::to_binary() const { return encode_frame(msg_type, data, error, end); }

// Goes straight to encode_frame, so the data is copied only into the output buffer and never into
// an intermediate StreamFrame.
Result<Bytes> StreamFrame::encode_data(std::string_view msg_type, ByteView data, std::string_view default_msg_type) {
  return encode_frame(msg_type.empty() ? default_msg_type : msg_type, data, std::nullopt, false);
}

Result<StreamFrame> StreamFrame::from_binary(ByteView bytes) {
  if (bytes.size() < 4) return frame_error("Buffer too short for length");
  const std::uint32_t frame_len = read_u32(bytes.data());
  // Safe to subtract because size is at least 4; any bytes past the announced frame are ignored.
  if (bytes.size() - 4 < frame_len) return frame_error(fmt::format("Incomplete frame: expected {} bytes", frame_len));
  Reader r(bytes.subspan(4, frame_len));
  if (r.remaining() < 3) return frame_error("Frame too short for flags and msg_type length");
  const std::uint8_t flags = r.u8();
  const std::uint16_t type_len = r.u16();
  if (r.remaining() < type_len) return frame_error("Invalid msg_type length");
  auto type = utf8_text(r.take(type_len), "msg_type");
  if (!type) return std::move(type).error();
  if (r.remaining() < 4) return frame_error("Missing data length");
  const std::uint32_t data_len = r.u32();
  if (r.remaining() < data_len) return frame_error("Invalid data length");
  StreamFrame frame;
  frame.msg_type = std::move(type).value();
  const ByteView data = r.take(data_len);
  // Large data (a chunk of a zero-copy payload) goes into a pooled buffer,
  // which the payload's reader gives back once it has copied it out.
  frame.data = pooled_copy(data);
  // A frame that announces an error but ends early decodes without one.
  if ((flags & 0x02) != 0 && r.remaining() >= 2) {
    const std::uint16_t error_len = r.u16();
    if (r.remaining() >= error_len) {
      auto text = utf8_text(r.take(error_len), "error");
      if (!text) return std::move(text).error();
      frame.error = std::move(text).value();
    }
  }
  // Bytes left after the data, or after the error, are ignored rather than refused.
  frame.end = (flags & 0x01) != 0;
  return frame;
}

Bytes encode_item_frame(const actor::StreamItem& item, std::string_view default_msg_type) {
  Result<Bytes> bytes = Bytes();
  if (!item.ok()) {
    bytes = StreamFrame::error_frame(item.error().display()).to_binary();
  } else if (const auto* single = item.value().as_single()) {
    bytes = StreamFrame::encode_data(single->msg_type, single->data, default_msg_type);
  } else {
    bytes = StreamFrame::error_frame(std::string(kNestedStreamError)).to_binary();
  }
  if (bytes.ok()) return std::move(bytes).value();
  // Only an oversized type fails; an error frame's text is cut to fit.
  auto refusal = StreamFrame::error_frame(bytes.error().display()).to_binary();
  // If even the refusal cannot be encoded, the item yields an empty byte string.
  return refusal.ok() ? std::move(refusal).value() : Bytes();
}

ItemFrame take_item_frame(actor::StreamItem& item, std::string_view default_msg_type) {
  auto* single = item.ok() ? item.value().as_single() : nullptr;
  // Only a successful single message of at least kSeparateFrameData bytes is split; everything
  // else goes through encode_item_frame whole.
  if (single != nullptr && single->data.size() >= kSeparateFrameData) {
    const std::string_view type = single->msg_type.empty() ? default_msg_type : std::string_view(single->msg_type);
    // frame_len counts the data even though the head leaves it out. Example: type "x" with 65,536
    // bytes gives 65,544, and a head of 4 + 7 + 1 = 12 bytes.
    const std::uint64_t frame_len = 7 + std::uint64_t{type.size()} + single->data.size();
    if (type.size() <= kMaxShortField && frame_len <= kMaxFrameLen) {
      Writer w(4 + 7 + type.size());
      w.u32(static_cast<std::uint32_t>(frame_len));
      w.u8(0);
      w.u16(static_cast<std::uint16_t>(type.size()));
      w.bytes(type.data(), type.size());
      w.u32(static_cast<std::uint32_t>(single->data.size()));
      // The data is moved out of the item, so the caller's item no longer holds its payload
      // afterwards.
      return ItemFrame{w.take(), std::move(single->data)};
    }
  }
  // An oversized type or frame lands here too and becomes the error frame of that failure.
  return ItemFrame{encode_item_frame(item, default_msg_type), {}};
}

Result<std::optional<FrameItem>> frame_to_item(const StreamFrame& frame) {
  return frame_to_item(StreamFrame(frame));
}

Result<std::optional<FrameItem>> frame_to_item(StreamFrame&& frame) {
  // An error wins over any data or end flag the frame also carries.
  if (frame.error) return RuntimeError::other(std::move(*frame.error));
  // Only an end marker without data yields nothing. An end frame with data still yields its item,
  // and a non-end frame with empty data yields an empty item.
  if (frame.end && frame.data.empty()) return std::optional<FrameItem>();
  return std::optional<FrameItem>(FrameItem{std::move(frame.msg_type), std::move(frame.data)});
}

void BinaryFrameParser::push(ByteView chunk) {
  // While a Direct frame is under way its bytes go into it first; only what follows that frame
  // reaches the buffer.
  if (direct_) chunk = feed_direct(chunk);
  if (chunk.empty()) return;
  // Drop consumed bytes once they make up half of the buffer, so the buffer's
  // growth stays proportional to what is still pending.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

std::vector<Result<StreamFrame>> BinaryFrameParser::parse_all() {
  std::vector<Result<StreamFrame>> frames;
  for (StreamFrame& frame : completed_) frames.emplace_back(std::move(frame));
  completed_.clear();
  if (direct_) return frames;
  while (in_buffer() >= 4) {
    // Computed in 64 bits, so a length field of 0xFFFFFFFF plus 4 does not wrap.
    const std::uint64_t total = 4 + std::uint64_t{read_u32(buffer_.data() + start_)};
    if (in_buffer() < total) {
      // A large data frame whose head is in leaves the buffer here. Otherwise the partial frame
      // stays buffered until more arrives.
      start_direct();
      break;
    }
    frames.push_back(StreamFrame::from_binary(ByteView(buffer_).subspan(start_, static_cast<std::size_t>(total))));
    start_ += static_cast<std::size_t>(total);
  }
  // Once everything is consumed the buffer restarts from zero, avoiding a later erase.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return frames;
}

void BinaryFrameParser::start_direct() {
  const ByteView rest = ByteView(buffer_).subspan(start_);
  // length (4), flags (1), type length (2), type, data length (4), data...
  if (rest.size() < 7) return;
  const std::uint32_t frame_len = read_u32(rest.data());
  const std::uint8_t flags = rest[4];
  // Bytes 5 and 6 hold the big-endian msg_type length.
  const std::size_t type_len = (std::size_t{rest[5]} << 8) | rest[6];
  const std::size_t head = 7 + type_len + 4;
  // Frames with an error are small, and they and anything malformed take the usual way.
  if ((flags & 0x02) != 0 || rest.size() < head) return;
  const std::uint32_t data_len = read_u32(rest.data() + 7 + type_len);
  if (data_len < kDirectFrameData || data_len > kDirectFrameDataMost) return;
  // The data must fit within frame_len; otherwise the frame is left for from_binary to report.
  if (std::uint64_t{3} + type_len + 4 + data_len > frame_len) return;
  auto type = utf8_text(rest.subspan(7, type_len), "msg_type");
  if (!type) return;
  Direct direct;
  direct.frame.msg_type = std::move(type).value();
  direct.frame.end = (flags & 0x01) != 0;
  direct.data_left = data_len;
  // Example: a frame_len of 3 + 1 + 4 + 100,000 + 2 for a one-byte type leaves 2 trailing bytes to
  // skip.
  direct.skip_left = frame_len - (3 + type_len + 4 + data_len);
  direct.size = 4 + std::uint64_t{frame_len};
  // The head bytes taken from the buffer count as received, so buffered() stays continuous across
  // the switch.
  direct.received = head;
  direct_ = std::move(direct);
  // The frame is incomplete, so all that is buffered of it goes in.
  (void)feed_direct(rest.subspan(head));
  // `rest` was all of the buffer past start_, and all of it went into the Direct, so nothing
  // buffered remains.
  buffer_.clear();
  start_ = 0;
}

ByteView BinaryFrameParser::feed_direct(ByteView chunk) {
  Direct& d = *direct_;
  const std::size_t data = std::min(d.data_left, chunk.size());
  // Pooled once large, like the data of any large frame: its reader gives it back.
  append_growing(d.frame.data, chunk.first(data), d.frame.data.size() + d.data_left);
  d.data_left -= data;
  // After the data, the trailing bytes the frame declares are consumed and dropped.
  const std::size_t skipped = std::min(d.skip_left, chunk.size() - data);
  d.skip_left -= skipped;
  d.received += data + skipped;
  if (d.data_left == 0 && d.skip_left == 0) {
    completed_.push_back(std::move(d.frame));
    direct_.reset();
  }
  // Whatever follows the completed frame belongs to the next frames and goes on to the buffer.
  return chunk.subspan(data + skipped);
}

std::optional<std::uint64_t> BinaryFrameParser::next_frame_size() const noexcept {
  // For a Direct frame this is the size recorded at its start, length field included, even though
  // its bytes no longer sit in the buffer.
  if (direct_) return direct_->size;
  if (in_buffer() < 4) return std::nullopt;
  return 4 + std::uint64_t{read_u32(buffer_.data() + start_)};
}

}  // namespace korvane::transport::http2
