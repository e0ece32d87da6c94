// The zero-copy payload: its header, the single-message form, and the same
// data arriving as a stream of chunks. The first input byte picks the chunk
// sizes; the rest is a single-message payload.
//
// Properties: a decoded header encodes to the very bytes it was read from and
// decodes again to the same header; the buffers of a single message lie back
// to back inside it, as long as the header says, and re-encode to it; the same
// header and data sent as a stream reassemble to the same buffers, or are
// refused only because the data ran short.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/record.hpp"
#include "core/runtime/channel.hpp"
#include "core/zerocopy.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

namespace zc = zerocopy;

void check_header(ByteView bytes) {
  auto decoded = zc::decode_header(bytes);
  auto* header = std::get_if<zc::Header>(&decoded);
  if (header == nullptr) return;
  const Bytes encoded = zc::encode_header(*header);
  FUZZ_CHECK(encoded.size() <= bytes.size() && same(encoded, bytes.first(encoded.size())));
  auto again = zc::decode_header(encoded);
  FUZZ_CHECK(std::holds_alternative<zc::Header>(again) && std::get<zc::Header>(again) == *header);
}

zc::Outcome<zc::Assembled> reassemble(ByteView header, ByteView data, std::uint8_t seed) {
  std::vector<actor::StreamItem> items;
  items.emplace_back(actor::Message::single(zc::kDescriptorType, Bytes(header.begin(), header.end())));
  std::uint32_t state = seed * 2654435761u + 7;
  for (std::size_t at = 0; at < data.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 48, data.size() - at);
    const ByteView piece = data.subspan(at, n);
    items.emplace_back(actor::Message::single(zc::kChunkType, Bytes(piece.begin(), piece.end())));
    at += n;
  }
  auto [sender, receiver] = runtime::channel<actor::StreamItem>(items.size()).value();
  for (auto& item : items) FUZZ_CHECK(!sender.try_send(std::move(item)).has_value());
  { auto closing = std::move(sender); }

  std::optional<zc::Outcome<zc::Assembled>> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, zc::reassemble(std::move(receiver)), [&](std::exception_ptr e, auto result) {
    FUZZ_CHECK(!e);
    out.emplace(std::move(result));
  });
  io.run();
  FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  Input in(data, size);
  const std::uint8_t seed = in.byte();
  const ByteView payload = in.rest();

  check_header(payload);
  auto parsed = zc::parse_single(payload);
  auto* view = std::get_if<zc::View>(&parsed);
  if (view == nullptr) return 0;

  const std::uint32_t h = payload[0] | (payload[1] << 8) | (payload[2] << 16) | (std::uint32_t{payload[3]} << 24);
  const ByteView header = payload.subspan(4, h);
  check_header(header);
  FUZZ_CHECK(view->buffers.size() == view->header.buffer_lengths.size());
  std::size_t offset = 4 + h;
  for (std::size_t i = 0; i < view->buffers.size(); ++i) {
    FUZZ_CHECK(view->buffers[i].size() == view->header.buffer_lengths[i]);
    FUZZ_CHECK(view->buffers[i].data() == payload.data() + offset);
    offset += view->buffers[i].size();
  }
  FUZZ_CHECK(offset <= payload.size());
  const Bytes single = zc::encode_single(header, view->buffers);
  FUZZ_CHECK(same(single, payload.first(offset)));

  // The same header and data as a stream; the buffers hold everything after the header.
  auto assembled = reassemble(header, payload.subspan(4 + h), seed);
  auto* got = std::get_if<zc::Assembled>(&assembled);
  FUZZ_CHECK(got != nullptr);
  FUZZ_CHECK(got->header == view->header);
  FUZZ_CHECK(got->buffers.size() == view->buffers.size());
  for (std::size_t i = 0; i < view->buffers.size(); ++i) {
    FUZZ_CHECK(got->size(i) == view->buffers[i].size());
    FUZZ_CHECK(same(got->joined(i), view->buffers[i]));
  }

  // Cut short by one byte, the stream must be refused, not hang or read past its chunks.
  if (offset > 4 + h) {
    auto shorter = reassemble(header, payload.subspan(4 + h, offset - 4 - h - 1), seed);
    FUZZ_CHECK(std::holds_alternative<zc::Refusal>(shorter));
  }
  return 0;
}
