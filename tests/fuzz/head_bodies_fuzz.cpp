// The head API bodies. The first input byte picks the body kind; the rest is
// the body.
//
// Properties: a decoded body encodes to bytes that decode to the same value
// and encode to the same bytes again (as many, where hash sets order them); a
// body of fixed fields encodes to the very bytes it was read from.
#include "core/cluster/head_bodies.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

using namespace cluster;

bool equal(const HeartbeatRequest& a, const HeartbeatRequest& b) { return a.node_id == b.node_id; }
bool equal(const SyncResponse& a, const SyncResponse& b) {
  return a.members == b.members && a.named_actors == b.named_actors && a.actors == b.actors;
}
template <class T>
bool equal(const T& a, const T& b) {
  return a == b;
}

// decode, encode, decode again: a fixed point after one round.
// Named actor records keep their nodes in hash sets: a second encoding may
// order them differently, but is as long.
template <class T>
constexpr bool kHashOrdered = std::is_same_v<T, SyncResponse> || std::is_same_v<T, std::vector<NamedActorInfo>>;

template <class T, class Decode, class Encode>
void round_trip(ByteView body, Decode decode, Encode encode, bool exact) {
  auto value = decode(body);
  if (!value) return;
  const Bytes encoded = encode(*value);
  auto again = decode(encoded);
  FUZZ_CHECK(again.ok() && equal(*again, *value));
  const Bytes twice = encode(*again);
  FUZZ_CHECK(twice.size() == encoded.size());
  if (!kHashOrdered<T>) FUZZ_CHECK(twice == encoded);
  if (exact) FUZZ_CHECK(encoded.size() <= body.size() && same(encoded, body.first(encoded.size())));
}

template <class T>
void body_round_trip(ByteView body, bool exact) {
  round_trip<T>(
      body, [](ByteView b) { return T::decode(b); }, [](const T& v) { return v.encode(); }, exact);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::cluster;
  using namespace korvane::fuzz;
  Input in(data, size);
  const std::uint8_t kind = in.byte();
  const ByteView body = in.rest();
  switch (kind % 8) {
    case 0: body_round_trip<RegisterNodeRequest>(body, true); break;
    case 1: body_round_trip<HeartbeatRequest>(body, true); break;
    case 2: body_round_trip<ActorLocation>(body, true); break;
    case 3: body_round_trip<RegisterNamedActorRequest>(body, false); break;
    case 4: body_round_trip<UnregisterNamedActorRequest>(body, true); break;
    case 5: body_round_trip<SyncResponse>(body, false); break;
    case 6:
      round_trip<std::vector<MemberInfo>>(body, decode_members, encode_members, true);
      break;
    default:
      round_trip<std::vector<NamedActorInfo>>(body, decode_named_actors, encode_named_actors, false);
      break;
  }
  return 0;
}
