/*
 * Encodes and decodes the zero-copy payload: a record-encoded header followed by raw buffers,
 * either packed into one byte string (encode_single, parse_single) or streamed as a descriptor
 * item and then chunk items (start_stream, reassemble). On the sending side, buffers are cut into
 * chunks and handed to a detached thread that pushes them through a bounded channel. The receiving
 * side reads the header first, checks its lengths, and then either keeps slices of the received
 * chunks for each buffer or copies them into caller-supplied spans. Every failure comes back as a
 * Refusal, a value kind for malformed data and a runtime kind for transfer problems.
 */
#include "core/zerocopy.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/buffer_pool.hpp"
#include "core/record.hpp"
#include "core/runtime/channel.hpp"

namespace korvane::zerocopy {
namespace {

Refusal value_refusal(std::string text) { return Refusal{Refusal::Kind::Value, std::move(text)}; }
Refusal runtime_refusal(std::string text) { return Refusal{Refusal::Kind::Runtime, std::move(text)}; }
// A transfer failure as the display text of its error.
Refusal runtime_refusal(const KorvaneError& error) { return runtime_refusal(error.display()); }
// The text is wrapped in an error first, so the refusal carries that error's display form rather
// than the bare text.
Refusal other_refusal(std::string text) { return runtime_refusal(KorvaneError(RuntimeError::other(std::move(text)))); }

template <class T, class Read>
std::optional<KorvaneError> read_optional(RecordReader& r, std::optional<T>& out, Read read) {
  auto present = r.present();
  if (!present) return std::move(present).error();
  if (!*present) return std::nullopt;
  auto value = read();
  if (!value) return std::move(value).error();
  out.emplace(std::move(value).value());
  return std::nullopt;
}

template <class T>
Result<std::vector<T>> read_u64s(RecordReader& r) {
  // The count read here sizes the reserve; each value is then read as u64 and cast to T, so signed
  // strides travel as their bit pattern.
  auto n = r.count(8);
  if (!n) return std::move(n).error();
  std::vector<T> out;
  out.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto v = r.u64();
    if (!v) return std::move(v).error();
    out.push_back(static_cast<T>(*v));
  }
  return out;
}

template <class T>
void write_u64s(RecordWriter& w, const std::vector<T>& values) {
  // Written as a count followed by raw u64s, the exact mirror of read_u64s.
  w.count(values.size());
  for (T v : values) w.u64(static_cast<std::uint64_t>(v));
}

void write_optional_text(RecordWriter& w, const std::optional<std::string>& text) {
  w.present(text.has_value());
  if (text) w.string(*text);
}

// Fields are read in the same order encode_header writes them; changing either order breaks
// decoding of the other side's bytes.
std::optional<KorvaneError> read_header(RecordReader& r, Header& h) {
  auto version = r.u32();
  if (!version) return std::move(version).error();
  h.version = *version;
  auto count = r.u64();
  if (!count) return std::move(count).error();
  h.buffer_count = *count;
  auto lengths = read_u64s<std::uint64_t>(r);
  if (!lengths) return std::move(lengths).error();
  h.buffer_lengths = std::move(lengths).value();
  auto text = [&] { return r.string(); };
  if (auto e = read_optional(r, h.dtype, text)) return e;
  if (auto e = read_optional(r, h.shape, [&] { return read_u64s<std::uint64_t>(r); })) return e;
  if (auto e = read_optional(r, h.strides, [&] { return read_u64s<std::int64_t>(r); })) return e;
  if (auto e = read_optional(r, h.transport, text)) return e;
  if (auto e = read_optional(r, h.checksum, text)) return e;
  return std::nullopt;
}

// The buffers cut into chunks: copies made before the feeder starts, or
// slices of memory the keeper holds, copied as they are sent.
struct Chunks {
  // Owned chunks, used only when no keeper is given.
  std::vector<Bytes> copies;
  // Views into the keeper's memory, used only with a keeper.
  std::vector<ByteView> slices;
  // Keeps that memory alive for as long as the feeder thread owns this struct.
  std::shared_ptr<const void> keeper;
};

// Runs on its own thread. It sends the descriptor first and then the chunks in order; only one of
// the two lists is ever filled. The first refused send ends the feed, and the Chunks, with its
// keeper, are destroyed on return.
void feed(actor::Message descriptor, Chunks chunks, runtime::Sender<actor::StreamItem> sender) {
  if (!sender.blocking_send(actor::StreamItem(std::move(descriptor)))) return;
  for (Bytes& chunk : chunks.copies) {
    if (!sender.blocking_send(actor::StreamItem(actor::Message::single(kChunkType, std::move(chunk))))) return;
  }
  for (ByteView slice : chunks.slices) {
    // Slices are copied only when sent, so the memory in flight stays bounded by the channel's
    // capacity rather than by the whole payload.
    if (!sender.blocking_send(actor::StreamItem(actor::Message::single(kChunkType, pooled_copy(slice))))) return;
  }
}

}  // namespace

std::optional<std::uint64_t> total_length(const std::vector<std::uint64_t>& lengths) {
  std::uint64_t total = 0;
  for (std::uint64_t length : lengths) {
    // Checks before adding, so the sum never wraps; for example {UINT64_MAX, 1} fails at the
    // second length.
    if (length > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += length;
  }
  return total;
}

Bytes encode_header(const Header& h) {
  RecordWriter w;
  w.u32(h.version);
  w.u64(h.buffer_count);
  write_u64s(w, h.buffer_lengths);
  write_optional_text(w, h.dtype);
  w.present(h.shape.has_value());
  if (h.shape) write_u64s(w, *h.shape);
  w.present(h.strides.has_value());
  if (h.strides) write_u64s(w, *h.strides);
  write_optional_text(w, h.transport);
  write_optional_text(w, h.checksum);
  return std::move(w).take();
}

Outcome<Header> decode_header(ByteView bytes) {
  RecordReader r(bytes);
  Header h;
  // Any record error means the header bytes are malformed, so it becomes a value refusal.
  if (auto e = read_header(r, h)) return value_refusal(e->inner_display());
  return h;
}

Bytes encode_single(ByteView header, std::span<const ByteView> buffers) {
  std::size_t total = 4 + header.size();
  for (ByteView b : buffers) total += b.size();
  Bytes out = take_buffer(total);
  const auto h = static_cast<std::uint32_t>(header.size());
  // The header length is written little-endian, lowest byte first; parse_single reads it back the
  // same way.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  for (ByteView b : buffers) out.insert(out.end(), b.begin(), b.end());
  return out;
}

Outcome<View> parse_single(ByteView payload) {
  if (payload.size() < 4) return value_refusal("Zerocopy payload too short");
  std::uint32_t h = 0;
  for (int i = 0; i < 4; ++i) h |= static_cast<std::uint32_t>(payload[static_cast<std::size_t>(i)]) << (8 * i);
  // Compared against what is left after the 4-byte prefix, so a header length larger than the
  // payload is refused before subspan is called.
  if (h > payload.size() - 4) return value_refusal("Zerocopy payload truncated");
  auto header = decode_header(payload.subspan(4, h));
  if (auto* refusal = std::get_if<Refusal>(&header)) return std::move(*refusal);
  View view{std::move(std::get<Header>(header)), {}};
  // Each length is checked against what is left, so no sum can wrap and no
  // count of buffers can exceed what the header's own bytes could hold.
  std::size_t offset = 4 + h;
  view.buffers.reserve(view.header.buffer_lengths.size());
  for (std::uint64_t length : view.header.buffer_lengths) {
    if (length > payload.size() - offset) return value_refusal("Zerocopy payload truncated");
    view.buffers.push_back(payload.subspan(offset, static_cast<std::size_t>(length)));
    offset += static_cast<std::size_t>(length);
  }
  return view;
}

std::optional<std::uint64_t> parse_setting(std::string_view text) {
  // One leading plus is allowed; a lone "+" becomes empty and fails below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: "18446744073709551615" parses, while "18446744073709551616"
    // fails at its last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t chunk_bytes_from(std::optional<std::uint64_t> setting) {
  // An unset setting gives the default, and anything below the minimum is raised to it, so 100
  // becomes 4096.
  return std::max(setting.value_or(kDefaultChunkBytes), kMinChunkBytes);
}

Outcome<actor::Message> start_stream(Bytes header, std::span<const ByteView> buffers, std::size_t chunk_bytes,
                                     std::shared_ptr<const void> keeper) {
  // A zero chunk size would never advance the loop below, so it is raised to 1.
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  Chunks chunks;
  for (ByteView buffer : buffers) {
    for (std::size_t offset = 0; offset < buffer.size(); offset += chunk_bytes) {
      // With chunk_bytes 4096, a 10000-byte buffer gives chunks of 4096, 4096 and 1808.
      const ByteView slice = buffer.subspan(offset, std::min(chunk_bytes, buffer.size() - offset));
      if (keeper) {
        chunks.slices.push_back(slice);
        continue;
      }
      chunks.copies.push_back(pooled_copy(slice));
    }
  }
  chunks.keeper = std::move(keeper);
  // Bounded to kStreamCapacity items, so the feeder blocks once the reader falls that far behind.
  auto channel = runtime::channel<actor::StreamItem>(kStreamCapacity);
  auto [sender, receiver] = std::move(channel).value();
  auto descriptor = actor::Message::single(kDescriptorType, std::move(header));
  try {
    // Detached: the thread owns the descriptor, the chunks and the sender, and it ends when
    // everything is sent or a send is refused.
    std::thread(feed, std::move(descriptor), std::move(chunks), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // std::thread reports a failed start as system_error; the unused channel ends are then
    // dropped.
    return runtime_refusal(fmt::format("Failed to start zerocopy feeder thread: {}", e.what()));
  }
  // The message wraps the receiving end, so the caller gets it back before the feeder has sent
  // anything.
  return actor::Message::from_channel(kDescriptorType, std::move(receiver));
}

runtime::Task<Outcome<Assembled>> reassemble(actor::StreamReceiver stream, Destination destination) {
  auto first = co_await stream.recv();
  if (!first) co_return runtime_refusal("Empty zerocopy stream");
  if (!first->ok()) co_return runtime_refusal(first->error().display());
  const actor::Message& head = first->value();
  // The first item must be a single message of the descriptor type, whose data is the encoded
  // header.
  if (!head.is_single() || head.msg_type() != kDescriptorType) {
    co_return runtime_refusal("First frame of zerocopy stream must be descriptor");
  }
  auto decoded = decode_header(head.data());
  if (auto* refusal = std::get_if<Refusal>(&decoded)) co_return std::move(*refusal);
  Assembled out{std::move(std::get<Header>(decoded)), {}, {}};
  const auto& lengths = out.header.buffer_lengths;
  const auto total = total_length(lengths);
  // The total is checked for overflow before any chunk is awaited.
  if (!total) co_return value_refusal("Zerocopy buffer lengths overflow");
  std::optional<std::vector<std::span<std::uint8_t>>> into;
  if (destination) into = destination(out.header);
  // The destination is used only if it returns exactly one span per buffer, each the size of its
  // declared length; otherwise the bytes are kept as slices of the received chunks.
  out.written = into.has_value() && std::equal(into->begin(), into->end(), lengths.begin(), lengths.end(),
                                               [](const auto& span, std::uint64_t n) { return span.size() == n; });
  if (!out.written) out.buffers.resize(lengths.size());

  std::uint64_t received = 0;
  std::size_t current = 0;
  std::uint64_t filled = 0;  // of the current buffer
  // Runs until the declared total has arrived, so a total of 0 reads no further item; because
  // whole chunks are counted, a surplus in the last chunk is left unused.
  while (received < *total) {
    auto item = co_await stream.recv();
    if (!item) co_return other_refusal("Zerocopy stream ended before all data received");
    if (!item->ok()) co_return runtime_refusal(item->error());
    actor::Message::Single* chunk = item->value().as_single();
    // as_single gives null for a message that is not single, and it is refused the same way as a
    // wrong type.
    if (chunk == nullptr || chunk->msg_type != kChunkType) {
      co_return other_refusal(fmt::format("Unexpected frame in zerocopy stream: {:?}", item->value().msg_type()));
    }
    received += chunk->data.size();
    ByteView data = chunk->data;
    if (!out.written) {
      // The chunk's heap block stays where it is when the list grows.
      out.chunks.push_back(std::move(chunk->data));
      data = out.chunks.back();
    }
    // Spreads one chunk across buffers, taking what the current buffer still lacks or what the
    // chunk has left. With lengths {3,5} and a 6-byte chunk, buffer 0 gets 3 bytes and buffer 1
    // gets 3, leaving filled at 3. A zero-length buffer takes nothing and is stepped past.
    while (current < lengths.size()) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(lengths[current] - filled, data.size()));
      if (take > 0 && out.written) {
        std::memcpy((*into)[current].data() + filled, data.data(), take);
      } else if (take > 0) {
        out.buffers[current].push_back(data.first(take));
      }
      data = data.subspan(take);
      filled += take;
      // A buffer that is only partly filled ends this chunk's work, and the next chunk continues
      // it at filled.
      if (filled < lengths[current]) break;
      ++current;
      filled = 0;
    }
  }
  co_return out;
}

std::size_t Assembled::size(std::size_t buffer) const {
  std::size_t n = 0;
  // The buffer's length is the sum of its slices, which may come from several chunks.
  for (ByteView part : buffers[buffer]) n += part.size();
  return n;
}

Bytes Assembled::joined(std::size_t buffer) const {
  Bytes out;
  out.reserve(size(buffer));
  for (ByteView part : buffers[buffer]) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace korvane::zerocopy
