#include "core/cluster/named_directory.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::cluster {
namespace {

using actor::ActorPath;
using actor::NodeId;

std::string key_of(int i) { return "svc/n" + std::to_string(i); }

// A record that tells which one it is by its version.
NamedActorInfo record(int i) {
  auto info = NamedActorInfo::with_instance(ActorPath::parse(key_of(i)).value(), NodeId(1));
  info.version = static_cast<std::uint64_t>(i);
  return info;
}

// The directory holds exactly the model's records, each found under its key
// and visited once.
void expect_same(NamedDirectory& directory, const std::unordered_map<std::string, std::uint64_t>& model) {
  ASSERT_EQ(directory.size(), model.size());
  std::map<std::string, std::uint64_t> visited;
  for (const auto& [key, info] : directory) {
    EXPECT_TRUE(visited.emplace(key, info.version).second) << key << " visited twice";
  }
  EXPECT_EQ(visited, (std::map<std::string, std::uint64_t>(model.begin(), model.end())));
  for (const auto& [key, version] : model) {
    auto it = directory.find(key);
    ASSERT_NE(it, directory.end()) << key;
    EXPECT_EQ(it->first, key);
    EXPECT_EQ(it->second.version, version);
  }
}

// Insertions and removals of every kind, in a random mix (fixed seed), against
// a plain map: a removal moves the last record into the gap, and every key
// must still find its own record afterwards.
TEST(NamedDirectoryTest, FollowsAPlainMapThroughInsertionsAndRemovals) {
  NamedDirectory directory;
  std::unordered_map<std::string, std::uint64_t> model;
  std::mt19937 gen(67);
  for (int step = 0; step < 3000; ++step) {
    const int i = static_cast<int>(gen() % 200);
    switch (gen() % 4) {
      case 0:
      case 1: {  // file a record; one already filed under the key stays
        const auto [it, added] = directory.emplace(key_of(i), record(i + 1000 * step));
        EXPECT_EQ(added, model.emplace(key_of(i), i + 1000 * step).second);
        EXPECT_EQ(it->first, key_of(i));
        EXPECT_EQ(it->second.version, model.at(key_of(i)));
        break;
      }
      case 2:  // remove one record, found by its key
        if (auto it = directory.find(key_of(i)); it != directory.end()) {
          const bool last = std::next(it) == directory.end();
          auto next = directory.erase(it);
          EXPECT_EQ(next == directory.end(), last);
        }
        model.erase(key_of(i));
        break;
      default: {  // remove every record of a residue class
        const std::uint64_t residue = gen() % 7;
        const auto odd = [&](std::uint64_t version) { return version % 7 == residue; };
        const std::size_t gone = erase_if(directory, [&](const auto& item) { return odd(item.second.version); });
        EXPECT_EQ(gone, std::erase_if(model, [&](const auto& item) { return odd(item.second); }));
        break;
      }
    }
    expect_same(directory, model);
    if (HasFailure()) FAIL() << "at step " << step;
  }
}

TEST(NamedDirectoryTest, SampleDrawsDistinctRecordsOfTheDirectory) {
  struct Case {
    int size;
    std::size_t n;
    std::size_t drawn;
  } cases[] = {{0, 10, 0}, {1, 10, 1}, {3, 10, 3}, {10, 10, 10}, {11, 10, 10}, {25, 10, 10}, {25, 0, 0}};
  for (const auto& c : cases) {
    NamedDirectory directory;
    for (int i = 0; i < c.size; ++i) directory.emplace(key_of(i), record(i));
    for (int round = 0; round < 200; ++round) {
      std::set<std::uint64_t> seen;
      const auto drawn = directory.sample(c.n);
      ASSERT_EQ(drawn.size(), c.drawn) << "size " << c.size;
      for (const auto& info : drawn) {
        EXPECT_TRUE(seen.insert(info.version).second) << "drawn twice, size " << c.size;
        EXPECT_EQ(info.path.as_str(), key_of(static_cast<int>(info.version)));
        EXPECT_LT(info.version, static_cast<std::uint64_t>(c.size));
      }
    }
  }
}

// Every record is as likely as any other at every place of the sample, also
// after removals have moved records around. 40,000 samples of 5 out of 20:
// each record is expected 2,000 times at each place (standard deviation about
// 44); the bound is seven of them either way.
TEST(NamedDirectoryTest, SampleIsUniformOverRecordsAndPlaces) {
  NamedDirectory directory;
  for (int i = 0; i < 30; ++i) directory.emplace(key_of(i), record(i));
  for (int i = 0; i < 30; i += 3) directory.erase(directory.find(key_of(i)));
  ASSERT_EQ(directory.size(), 20u);

  constexpr int kSamples = 40'000;
  constexpr std::size_t kDrawn = 5;
  std::map<std::uint64_t, std::vector<int>> counts;  // by record, then place
  for (const auto& [key, info] : directory) counts[info.version].assign(kDrawn, 0);
  for (int s = 0; s < kSamples; ++s) {
    const auto drawn = directory.sample(kDrawn);
    ASSERT_EQ(drawn.size(), kDrawn);
    for (std::size_t place = 0; place < kDrawn; ++place) ++counts.at(drawn[place].version)[place];
  }
  const double expected = static_cast<double>(kSamples) / 20.0;
  for (const auto& [version, places] : counts) {
    for (std::size_t place = 0; place < kDrawn; ++place) {
      EXPECT_NEAR(places[place], expected, 300.0) << "record " << version << " at place " << place;
    }
  }
}

}  // namespace
}  // namespace korvane::cluster
