/*
 * Encodes and decodes gossip messages in the record encoding: a variant tag equal to the
 * alternative's index, then that alternative's fields in a fixed order. encode_gossip writes the
 * tag and dispatches through std::visit to the overloaded write_body. decode_gossip reads the tag
 * and switches to the matching reader, so each writer and its reader must list the same fields in
 * the same order. Ping and Pong share one layout through write_exchange and read_exchange. The two
 * removal messages may carry a trailing actor id, which the reader takes only when it is well
 * formed.
 */
#include "core/cluster/gossip_message.hpp"

#include <type_traits>

#include "core/cluster/records.hpp"

namespace korvane::cluster {
namespace {

// Smallest encoded sizes, used to bound counts read from the wire.
constexpr std::size_t kMinClusterNodeBytes = 46;
constexpr std::size_t kMinFailureBytes = 44;
constexpr std::size_t kMinNamedActorInfoBytes = 32;  // empty path, no instances, no nodes, version

// Field order here is the order read_exchange reads back: sender, epoch, view, failures, then a
// presence flag and, only when it is set, the named records.
void write_exchange(RecordWriter& w, const ViewExchange& x) {
  x.from.write_record(w);
  w.u64(x.current_epoch);
  write_list(w, x.partial_view);
  write_list(w, x.failures);
  w.present(x.named_actors.has_value());
  if (x.named_actors) write_list(w, *x.named_actors);
}

// T is Ping or Pong; both derive from ViewExchange, so one reader fills either, and the tag the
// caller switched on picks the alternative returned.
template <class T>
Result<GossipMessage> read_exchange(RecordReader& r) {
  T x;
  KORVANE_TRY(from, NodeId::read_record(r));
  KORVANE_TRY(epoch, r.u64());
  KORVANE_TRY(view, read_list<ClusterNode>(r, kMinClusterNodeBytes));
  KORVANE_TRY(failures, read_list<FailureInfo>(r, kMinFailureBytes));
  KORVANE_TRY(has_named, r.present());
  x.from = from;
  x.current_epoch = epoch;
  x.partial_view = std::move(view);
  x.failures = std::move(failures);
  // Without the flag the named list is not read and named_actors stays nullopt, which a receiver
  // accepts.
  if (has_named) {
    KORVANE_TRY(named, read_list<NamedActorInfo>(r, kMinNamedActorInfoBytes));
    x.named_actors = std::move(named);
  }
  return GossipMessage(std::move(x));
}

void write_body(RecordWriter& w, const Meet& m) {
  m.from.write_record(w);
  w.socket_addr(m.from_addr);
  w.u64(m.current_epoch);
}
void write_body(RecordWriter& w, const Ping& m) { write_exchange(w, m); }
void write_body(RecordWriter& w, const Pong& m) { write_exchange(w, m); }
void write_body(RecordWriter& w, const ActorRegistered& m) {
  m.actor_id.write_record(w);
  m.node_id.write_record(w);
  // The reserved word always goes out as 0, whatever m.reserved holds.
  w.u64(0);
}
void write_body(RecordWriter& w, const ActorUnregistered& m) { m.actor_id.write_record(w); }
void write_body(RecordWriter& w, const NamedActorRegistered& m) {
  m.path.write_record(w);
  m.node_id.write_record(w);
  write_optional(w, m.actor_id);
  write_text_map(w, m.metadata);
}
// The actor a removal names, after its fields; nothing when it names none.
void write_removed(RecordWriter& w, const std::optional<ActorId>& actor) {
  // When present, write_optional emits the tag and id that read_removed looks for; when absent
  // nothing is written, so the bytes match a removal that names no actor.
  if (actor) write_optional(w, actor);
}
void write_body(RecordWriter& w, const NamedActorUnregistered& m) {
  m.path.write_record(w);
  m.node_id.write_record(w);
  write_removed(w, m.actor_id);
}
void write_body(RecordWriter& w, const NamedActorFailed& m) {
  m.path.write_record(w);
  m.node_id.write_record(w);
  w.string(m.reason);
  write_removed(w, m.actor_id);
}

Result<GossipMessage> read_meet(RecordReader& r) {
  KORVANE_TRY(from, NodeId::read_record(r));
  KORVANE_TRY(addr, r.socket_addr());
  KORVANE_TRY(epoch, r.u64());
  return GossipMessage(Meet{from, addr, epoch});
}

Result<GossipMessage> read_actor_registered(RecordReader& r) {
  KORVANE_TRY(actor, ActorId::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(reserved, r.u64());
  return GossipMessage(ActorRegistered{actor, node, reserved});
}

Result<GossipMessage> read_actor_unregistered(RecordReader& r) {
  KORVANE_TRY(actor, ActorId::read_record(r));
  return GossipMessage(ActorUnregistered{actor});
}

Result<GossipMessage> read_named_registered(RecordReader& r) {
  KORVANE_TRY(path, ActorPath::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(actor, read_optional<ActorId>(r));
  KORVANE_TRY(metadata, read_text_map(r));
  return GossipMessage(NamedActorRegistered{std::move(path), node, actor, std::move(metadata)});
}

// The actor a removal names: the tag 1 and the id, when the bytes after the
// fields begin so; any other bytes there are ignored.
std::optional<ActorId> read_removed(RecordReader& r) {
  // One tag byte plus a 16-byte id; with fewer bytes left, say 5, no id is taken and the removal
  // still decodes.
  constexpr std::size_t kTagged = 1 + 16;
  if (r.remaining() < kTagged) return std::nullopt;
  // Reads from a copy and commits it to r only on success, so a tag other than 1 (say 0) or an id
  // that fails to read leaves r where it was.
  RecordReader ahead = r;
  auto tag = ahead.u8();
  if (!tag.ok() || tag.value() != 1) return std::nullopt;
  auto actor = ActorId::read_record(ahead);
  if (!actor.ok()) return std::nullopt;
  r = ahead;
  return actor.value();
}

Result<GossipMessage> read_named_unregistered(RecordReader& r) {
  KORVANE_TRY(path, ActorPath::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  // read_removed never fails, so a removal from a node that sends no trailing id decodes the same,
  // with actor_id empty.
  return GossipMessage(NamedActorUnregistered{std::move(path), node, read_removed(r)});
}

Result<GossipMessage> read_named_failed(RecordReader& r) {
  KORVANE_TRY(path, ActorPath::read_record(r));
  KORVANE_TRY(node, NodeId::read_record(r));
  KORVANE_TRY(reason, r.string());
  return GossipMessage(NamedActorFailed{std::move(path), node, std::move(reason), read_removed(r)});
}

}  // namespace

Bytes encode_gossip(const GossipMessage& message) {
  RecordWriter w;
  // The variant index is the tag decode_gossip switches on, so reordering the alternatives changes
  // the wire format.
  w.variant(static_cast<std::uint32_t>(message.index()));
  std::visit([&w](const auto& body) { write_body(w, body); }, message);
  return std::move(w).take();
}

Result<GossipMessage> decode_gossip(ByteView bytes) {
  RecordReader r(bytes);
  // The alternative count, 8, is passed as the bound, so the default case stands for the last
  // alternative, NamedActorFailed at index 7.
  KORVANE_TRY(index, r.variant(static_cast<std::uint32_t>(std::variant_size_v<GossipMessage>)));
  switch (index) {
    case 0: return read_meet(r);
    case 1: return read_exchange<Ping>(r);
    case 2: return read_exchange<Pong>(r);
    case 3: return read_actor_registered(r);
    case 4: return read_actor_unregistered(r);
    case 5: return read_named_registered(r);
    case 6: return read_named_unregistered(r);
    default: return read_named_failed(r);
  }
}

}  // namespace korvane::cluster
