#include "core/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "core/actor/address.hpp"

namespace korvane {
namespace {

TEST(KeyedHash, MatchesSipHash13UnderTheZeroKey) {
  // Known answers of SipHash-1-3 under the all-zero key for three 16-byte
  // messages, read as two little-endian words.
  const HashKey zero{0, 0};
  EXPECT_EQ(siphash13(zero, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL), 0x8972188433a5c5b7ULL);
  EXPECT_EQ(siphash13(zero, 0, 0), 0x76be999e3e25b2a0ULL);
  EXPECT_EQ(siphash13(zero, ~0ULL, ~0ULL), 0x35029a3b6274a39bULL);
  EXPECT_NE(siphash13(HashKey{1, 0}, 0, 0), siphash13(zero, 0, 0));
  EXPECT_EQ(keyed_hash(1, 2), siphash13(process_hash_key(), 1, 2));
}

// Ids whose halves are chosen so that `low ^ high * C` is one value: every id
// collided under the unkeyed mix the ids were hashed with before, and a peer
// could send any number of them.
TEST(KeyedHash, CraftedIdsSpreadOverTheBuckets) {
  constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t kTarget = 0x0123456789abcdefULL;
  std::unordered_set<actor::ActorId> ids;
  for (std::uint64_t high = 1; high <= 20'000; ++high) ids.insert(actor::ActorId(make_u128(high, kTarget ^ (high * kMix))));
  ASSERT_EQ(ids.size(), 20'000u);
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < ids.bucket_count(); ++b) fullest = std::max(fullest, ids.bucket_size(b));
  EXPECT_LT(fullest, 20u);
}

}  // namespace
}  // namespace korvane
