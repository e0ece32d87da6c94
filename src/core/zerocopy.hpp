// The zero-copy payload format: a small header in the record encoding ahead of
// raw byte buffers, carried as one single message below a size threshold and
// otherwise as a stream of a descriptor item followed by chunk items, fed by a
// plain thread of its own.
//
// Pure bytes in, bytes out; nothing here knows Python. Lengths that come from a
// peer are checked before anything is read or allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/actor/message.hpp"
#include "core/bytes.hpp"
#include "core/runtime/task.hpp"

namespace korvane::zerocopy {

inline constexpr std::string_view kPickledType = "__sealed_py_message__";
inline constexpr std::string_view kSingleType = "__sealed_zerocopy_message__";
inline constexpr std::string_view kDescriptorType = "__zc_descriptor__";
inline constexpr std::string_view kChunkType = "__zc_chunk__";

// Items a zero-copy stream may hold unread.
inline constexpr std::size_t kStreamCapacity = 32;
inline constexpr std::uint64_t kDefaultThreshold = 65536;
inline constexpr std::uint64_t kDefaultChunkBytes = 1048576;
inline constexpr std::uint64_t kMinChunkBytes = 4096;

struct Header {
  std::uint32_t version = 1;
  std::uint64_t buffer_count = 0;
  std::vector<std::uint64_t> buffer_lengths;
  std::optional<std::string> dtype;
  std::optional<std::vector<std::uint64_t>> shape;
  std::optional<std::vector<std::int64_t>> strides;
  std::optional<std::string> transport;
  std::optional<std::string> checksum;

  friend bool operator==(const Header&, const Header&) = default;
};

// Why a payload could not be read: a malformed value (ValueError in Python) or
// a failed transfer (a plain RuntimeError).
struct Refusal {
  enum class Kind { Value, Runtime };
  Kind kind;
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Outcome = std::variant<T, Refusal>;

Bytes encode_header(const Header& header);
// Bytes after the last field are ignored.
Outcome<Header> decode_header(ByteView bytes);

// The single-message payload: header length (u32), header, buffers back to back,
// in one allocation. The header must be shorter than 4 GiB.
Bytes encode_single(ByteView header, std::span<const ByteView> buffers);

struct View {
  Header header;
  std::vector<ByteView> buffers;  // slices of the payload
};
// Reads a single-message payload; bytes after the last buffer are ignored.
Outcome<View> parse_single(ByteView payload);

// Settings read from the environment: a decimal unsigned 64-bit number with an
// optional leading '+'; absent for anything else.
std::optional<std::uint64_t> parse_setting(std::string_view text);
std::uint64_t chunk_bytes_from(std::optional<std::uint64_t> setting);

// Copies the buffers, cut into chunks of at most chunk_bytes (a chunk never
// holds bytes of two buffers; an empty buffer gives none), then starts a feeder
// thread that sends the descriptor item and the chunks, and returns the stream
// message at once. The feeder stops at the first send the reader refuses.
// Fails only when the thread cannot be started.
// With a keeper, which holds the memory of the buffers (that memory must not
// change), nothing is copied up front: the feeder copies each chunk as it
// sends it, and lets the keeper go when it stops.
Outcome<actor::Message> start_stream(Bytes header, std::span<const ByteView> buffers, std::size_t chunk_bytes,
                                     std::shared_ptr<const void> keeper = nullptr);

struct Assembled {
  Header header;
  // The chunks as received; each buffer is a list of slices of them (a chunk
  // may feed two buffers), so nothing is copied while reassembling.
  std::vector<Bytes> chunks;
  std::vector<std::vector<ByteView>> buffers;
  // The bytes went to the destination instead: chunks and buffers are empty.
  bool written = false;

  std::size_t size(std::size_t buffer) const;
  // Buffer i in one piece.
  Bytes joined(std::size_t buffer) const;
};
// Where the bytes of each buffer are to be written, given the header: one span
// of its declared length per buffer; none to keep the chunks instead.
using Destination = std::function<std::optional<std::vector<std::span<std::uint8_t>>>(const Header&)>;

// Reads a zero-copy stream until every declared byte has arrived; later items
// are left unread. Without a destination, memory grows with the chunks that
// arrive, never ahead of them; with one, each chunk is copied into place as it
// arrives (so the copying keeps pace with the transfer) and then let go.
runtime::Task<Outcome<Assembled>> reassemble(actor::StreamReceiver stream, Destination destination = {});
// The sum of the lengths; none if it overflows.
std::optional<std::uint64_t> total_length(const std::vector<std::uint64_t>& lengths);

}  // namespace korvane::zerocopy
