// Gossip messages as a peer sends them. The whole input is the request body.
//
// Properties: a decoded message encodes to bytes that decode to the same
// message (the reserved word aside, which goes out as 0) and encode to the same
// bytes again (as many, for the hash-ordered named actor records); a message whose encoding is unique encodes to the very bytes it
// was read from; bytes after the message change nothing (after a removal that
// names no actor, bytes that begin with a variant index are no actor id).
#include "core/cluster/gossip_message.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

using namespace cluster;

// Maps and sets may come in any order or with repeats.
bool has_unique_encoding(const GossipMessage& m) {
  return !std::holds_alternative<Ping>(m) && !std::holds_alternative<Pong>(m) &&
         !std::holds_alternative<NamedActorRegistered>(m);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::cluster;
  using namespace korvane::fuzz;
  const ByteView body(data, size);
  auto message = decode_gossip(body);
  if (!message) return 0;

  GossipMessage expected = *message;
  if (auto* registered = std::get_if<ActorRegistered>(&expected)) registered->reserved = 0;

  const Bytes encoded = encode_gossip(*message);
  FUZZ_CHECK(encoded.size() <= size || !has_unique_encoding(*message));
  auto again = decode_gossip(encoded);
  FUZZ_CHECK(again.ok() && *again == expected);
  // Named actor records keep their nodes in hash sets: the order may change, the size not.
  const Bytes twice = encode_gossip(*again);
  FUZZ_CHECK(twice.size() == encoded.size());
  if (!std::holds_alternative<Ping>(*again) && !std::holds_alternative<Pong>(*again)) FUZZ_CHECK(twice == encoded);
  if (has_unique_encoding(*message) && !std::holds_alternative<ActorRegistered>(*message)) {
    FUZZ_CHECK(same(encoded, body.first(encoded.size())));
  }

  Bytes longer = encoded;
  longer.insert(longer.end(), body.begin(), body.end());
  auto with_tail = decode_gossip(longer);
  FUZZ_CHECK(with_tail.ok() && *with_tail == expected);
  return 0;
}
