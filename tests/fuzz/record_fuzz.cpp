// The record reader and the records built on it (ids, paths, member and named
// actor records). The input starts with a small program: a count, then one
// byte per read; the rest is the record data the reads walk through.
//
// Properties: a read never goes past the data; a successful read of a value
// with one encoding gives back the exact bytes it consumed when written again;
// a record with free-form parts (maps, sets) reads back equal from what it
// writes, and writes the same bytes again.
#include <bit>
#include <cstring>

#include "core/actor/address.hpp"
#include "core/cluster/member.hpp"
#include "core/record.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

using cluster::ClusterNode;
using cluster::FailureInfo;
using cluster::MemberInfo;
using cluster::NamedActorInfo;
using cluster::NamedActorInstance;

// Writes the value, reads it back whole and checks it is the same value; a
// value without hash-ordered parts writes the same bytes again.
template <class T>
Bytes write_and_reread(const T& value) {
  constexpr bool hash_ordered = std::is_same_v<T, NamedActorInfo>;
  RecordWriter w;
  value.write_record(w);
  Bytes out = std::move(w).take();
  RecordReader again(out);
  auto back = T::read_record(again);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(again.at_end());
  FUZZ_CHECK(*back == value);
  RecordWriter w2;
  back->write_record(w2);
  FUZZ_CHECK(w2.data().size() == out.size());
  if (!hash_ordered) FUZZ_CHECK(same(w2.data(), out));
  return out;
}

// A record read: exact when the encoding of the type is unique.
template <class T>
bool record_step(RecordReader& r, RecordWriter& w, bool exact, bool& inexact_seen) {
  auto v = T::read_record(r);
  if (!v) return false;
  auto bytes = write_and_reread(*v);
  w.raw(bytes);
  if (!exact) inexact_seen = true;
  return true;
}

// One read of the program; false when it failed (the reader may then stand
// anywhere inside the failed value).
bool step(std::uint8_t op, RecordReader& r, RecordWriter& w, bool& inexact_seen) {
  switch (op % 20) {
    case 0: {
      auto v = r.u8();
      if (v) w.u8(*v);
      return v.ok();
    }
    case 1: {
      auto v = r.u16();
      if (v) w.u16(*v);
      return v.ok();
    }
    case 2: {
      auto v = r.u32();
      if (v) w.u32(*v);
      return v.ok();
    }
    case 3: {
      auto v = r.u64();
      if (v) w.u64(*v);
      return v.ok();
    }
    case 4: {
      auto v = r.i64();
      if (v) w.i64(*v);
      return v.ok();
    }
    case 5: {
      auto v = r.u128();
      if (v) w.u128(*v);
      return v.ok();
    }
    case 6: {
      auto v = r.boolean();
      if (v) w.boolean(*v);
      return v.ok();
    }
    case 7: {
      auto v = r.f64();
      if (v) w.f64(*v);
      return v.ok();
    }
    case 8: {
      // Items of 1 to 32 bytes: the count must fit in what is left.
      const std::size_t min_item = 1 + (op / 20) % 32;
      const std::size_t left = r.remaining();
      auto v = r.count(min_item);
      if (!v) return false;
      FUZZ_CHECK(*v <= (left - 8) / min_item);
      w.count(*v);
      return true;
    }
    case 9: {
      const std::uint32_t bound = 1 + (op / 20) % 8;
      auto v = r.variant(bound);
      if (!v) return false;
      FUZZ_CHECK(*v < bound);
      w.variant(*v);
      return true;
    }
    case 10: {
      auto v = r.present();
      if (v) w.present(*v);
      return v.ok();
    }
    case 11: {
      auto v = r.string();
      if (v) w.string(*v);
      return v.ok();
    }
    case 12: {
      auto v = r.bytes();
      if (v) w.bytes(*v);
      return v.ok();
    }
    case 13: {
      auto v = r.socket_addr();
      if (v) w.socket_addr(*v);
      return v.ok();
    }
    case 14: {
      auto v = actor::ActorId::read_record(r);
      if (v) v->write_record(w);
      return v.ok();
    }
    case 15:
      return record_step<actor::ActorPath>(r, w, true, inexact_seen);
    case 16:
      return record_step<ClusterNode>(r, w, true, inexact_seen);
    case 17:
      return record_step<FailureInfo>(r, w, true, inexact_seen);
    case 18:
      // Metadata maps may come unsorted or with repeated keys.
      return (op / 20) % 2 == 0 ? record_step<MemberInfo>(r, w, true, inexact_seen)
                                : record_step<NamedActorInstance>(r, w, false, inexact_seen);
    default:
      return record_step<NamedActorInfo>(r, w, false, inexact_seen);
  }
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  fuzz::Input in(data, size);
  const std::size_t ops = in.byte() % 16;
  std::uint8_t program[16];
  for (std::size_t i = 0; i < ops; ++i) program[i] = in.byte();
  const ByteView record = in.rest();

  RecordReader r(record);
  RecordWriter w;
  bool inexact = false;
  std::size_t good_remaining = r.remaining();
  for (std::size_t i = 0; i < ops; ++i) {
    if (!fuzz::step(program[i], r, w, inexact)) break;
    FUZZ_CHECK(r.remaining() <= good_remaining);
    good_remaining = r.remaining();
  }
  FUZZ_CHECK(r.remaining() <= record.size());
  // Every read that succeeded, written again, gives the bytes it consumed.
  if (!inexact) FUZZ_CHECK(fuzz::same(w.data(), fuzz::consumed(record, good_remaining)));
  FUZZ_CHECK(r.finish().ok() == r.at_end());
  return 0;
}
