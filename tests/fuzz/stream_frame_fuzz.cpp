// Stream frames, alone and as a body cut into chunks. The first input byte
// picks the chunk sizes; the rest is the body.
//
// Properties: a decoded frame encodes to bytes that decode to the same frame,
// and to the very bytes it came from when those were in the canonical form;
// the frame parser finds the same frames whatever the chunking, the same as
// decoding frame after frame by hand, and keeps only the unfinished tail.
#include "core/transport/http2/stream.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

using transport::http2::BinaryFrameParser;
using transport::http2::frame_to_item;
using transport::http2::StreamFrame;

bool same_result(const Result<StreamFrame>& a, const Result<StreamFrame>& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return *a == *b;
  return a.error().display() == b.error().display();
}

void check_frame(ByteView bytes) {
  auto frame = StreamFrame::from_binary(bytes);
  if (!frame) return;
  (void)frame_to_item(*frame);
  auto encoded = frame->to_binary();
  FUZZ_CHECK(encoded.ok());
  auto again = StreamFrame::from_binary(*encoded);
  FUZZ_CHECK(again.ok() && *again == *frame);
  // Same length and flags: nothing was dropped, so the bytes must match.
  const std::size_t whole = 4 + ((std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                                 (std::size_t{bytes[2]} << 8) | bytes[3]);
  if (encoded->size() == whole && (*encoded)[4] == bytes[4]) FUZZ_CHECK(same(*encoded, bytes.first(whole)));
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  Input in(data, size);
  const std::uint8_t seed = in.byte();
  const ByteView body = in.rest();

  check_frame(body);

  // Frame by frame, by hand.
  std::vector<Result<StreamFrame>> expected;
  std::size_t pos = 0;
  while (body.size() - pos >= 4) {
    const auto* p = body.data() + pos;
    const std::uint64_t total = 4 + ((std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) |
                                     (std::uint64_t{p[2]} << 8) | p[3]);
    if (body.size() - pos < total) break;
    const ByteView one = body.subspan(pos, static_cast<std::size_t>(total));
    expected.push_back(StreamFrame::from_binary(one));
    check_frame(one);
    pos += static_cast<std::size_t>(total);
  }

  BinaryFrameParser whole;
  whole.push(body);
  auto at_once = whole.parse_all();
  FUZZ_CHECK(at_once.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(same_result(at_once[i], expected[i]));
  FUZZ_CHECK(whole.buffered() == body.size() - pos);

  // In chunks of 1 to 64 bytes, parsing after each one.
  BinaryFrameParser chunked;
  std::vector<Result<StreamFrame>> pieces;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t at = 0; at < body.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 64, body.size() - at);
    chunked.push(body.subspan(at, n));
    at += n;
    for (auto& r : chunked.parse_all()) pieces.push_back(std::move(r));
    FUZZ_CHECK(pieces.size() <= expected.size());
  }
  FUZZ_CHECK(pieces.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) FUZZ_CHECK(same_result(pieces[i], expected[i]));
  FUZZ_CHECK(chunked.buffered() == body.size() - pos);
  if (chunked.buffered() >= 4) FUZZ_CHECK(*chunked.next_frame_size() > chunked.buffered());
  return 0;
}
