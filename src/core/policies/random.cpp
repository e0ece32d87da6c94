/*
 * Picks one available worker uniformly at random, and returns no selection when none is available.
 */
#include "core/policies/random.hpp"

#include "core/random.hpp"

namespace korvane::policies {

Selection RandomPolicy::select_worker_with_headers(WorkerList workers, std::optional<std::string_view>,
                                                   const Headers*) {
  std::vector<std::size_t> available = available_worker_indices(workers);
  if (available.empty()) return std::nullopt;
  // random_range(0, n) yields a position in [0, n), so every available worker is equally likely.
  return available[random_range(0, available.size())];
}

}  // namespace korvane::policies
