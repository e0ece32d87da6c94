// A keyed hash for tables whose keys others may choose (ids that arrive from
// peers): SipHash-1-3 under a key drawn once per process, so that nobody
// outside the process can tell which keys collide.
#pragma once

#include <cstdint>

namespace korvane {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Two random words from the operating system.
HashKey draw_hash_key();

// The key of this process, drawn on first use.
inline const HashKey& process_hash_key() {
  static const HashKey key = draw_hash_key();
  return key;
}

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  constexpr void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace detail

// SipHash-1-3 of the 16 bytes that the two words hold, least significant byte
// of `first` first.
constexpr std::uint64_t siphash13(const HashKey& key, std::uint64_t first, std::uint64_t second) {
  detail::SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                     key.k1 ^ 0x7465646279746573ULL};
  s.compress(first);
  s.compress(second);
  s.compress(std::uint64_t{16} << 56);  // the length block of a 16-byte message
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t keyed_hash(std::uint64_t first, std::uint64_t second) {
  return siphash13(process_hash_key(), first, second);
}

}  // namespace korvane
