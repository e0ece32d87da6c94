/*
 * Maps each path by hash to one of 64 write locks, so paths sharing a shard share turns.
 */
#include "core/system/name_turns.hpp"

#include <functional>

namespace korvane::system {

runtime::Task<NameTurns::Turn> NameTurns::take(std::string_view path) {
  auto& shard = shards_[std::hash<std::string_view>{}(path) % kShards];
  co_return co_await shard.write();
}

}  // namespace korvane::system
