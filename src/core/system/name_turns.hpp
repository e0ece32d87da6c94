// Turns on the named paths of a node. A spawn claims a name, records its path
// and announces it to the naming backend in one turn; a stopped actor's
// clean-up of its name takes one turn too. So the clean-up, which may come
// long after the stop freed the name, sees whether the name has been claimed
// again, and then finds the new holder's registration complete: it leaves it
// alone, instead of taking away what no longer is its own.
//
// Turns are held across awaits (the announcement), so they are asynchronous
// locks; paths share them by hash, and a turn is held only for the few steps
// above, so unrelated paths seldom wait on each other.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task.hpp"

namespace korvane::system {

class NameTurns {
 public:
  using Turn = runtime::RwLock<std::monostate>::WriteGuard;

  // Completes once the path's turn is the caller's; it lasts while the guard
  // lives.
  runtime::Task<Turn> take(std::string_view path);

 private:
  static constexpr std::size_t kShards = 64;
  std::array<runtime::RwLock<std::monostate>, kShards> shards_;
};

}  // namespace korvane::system
