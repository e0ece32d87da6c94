/*
 * Picks between two workers by load using the power-of-two-choices method.
 * select_worker_with_headers draws two distinct positions among the available workers and keeps
 * the one whose get_worker_load is lower. Loads come from cached_loads_, a map keyed by url that
 * update_loads replaces under the exclusive lock while readers take the shared lock. A worker
 * missing from the cache falls back to its own load().
 */
#include "core/policies/power_of_two.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/random.hpp"

namespace korvane::policies {
namespace {
constexpr std::string_view kTarget = "korvane_actor::policies::power_of_two";
}

std::string PowerOfTwoPolicy::debug_string() const {
  std::shared_lock lock(mutex_);
  return fmt::format("PowerOfTwoPolicy {{ cached_loads: {} }}", debug_map(cached_loads_));
}

void PowerOfTwoPolicy::update_loads(const LoadMap& loads) {
  // The copy is made before locking, so the exclusive lock covers only the swap. The old map is
  // freed after the lock is released, when copy leaves scope.
  LoadMap copy = loads;
  std::unique_lock lock(mutex_);
  cached_loads_.swap(copy);
}

std::int64_t PowerOfTwoPolicy::get_worker_load(const Worker& worker) const {
  {
    // This shared lock is scoped to the block, so worker.load() below runs without holding it.
    std::shared_lock lock(mutex_);
    if (!cached_loads_.empty()) {
      auto it = cached_loads_.find(worker.url());
      if (it != cached_loads_.end()) return it->second;
    }
  }
  return static_cast<std::int64_t>(worker.load());
}

Selection PowerOfTwoPolicy::select_worker_with_headers(WorkerList workers, std::optional<std::string_view>,
                                                       const Headers*) {
  std::vector<std::size_t> available = available_worker_indices(workers);
  if (available.empty()) return std::nullopt;
  if (available.size() == 1) return available[0];

  const std::size_t n = available.size();
  const std::size_t first = random_range(0, n);
  // n is at least 2 here, so a distinct second draw always exists. For example, with n = 2 and
  // first = 1, only second = 0 ends the loop.
  std::size_t second = random_range(0, n);
  while (second == first) second = random_range(0, n);

  const Worker& a = *workers[available[first]];
  const Worker& b = *workers[available[second]];
  const std::int64_t load_a = get_worker_load(a);
  const std::int64_t load_b = get_worker_load(b);
  // The comparison is strict, so on equal loads the first draw is kept.
  const bool take_second = load_b < load_a;
  const Worker& chosen = take_second ? b : a;
  KLOG_DEBUG(kTarget, fmt::format("Power-of-two selection: {}={} vs {}={} -> selected {}", a.url(), load_a, b.url(),
                                  load_b, chosen.url()));
  return available[take_second ? second : first];
}

}  // namespace korvane::policies
