/*
 * Each successful pick takes the next value of the shared atomic counter and maps it onto the
 * current available list by remainder.
 */
#include "core/policies/round_robin.hpp"

#include <fmt/format.h>

namespace korvane::policies {

std::string RoundRobinPolicy::debug_string() const {
  return fmt::format("RoundRobinPolicy {{ counter: {} }}", counter());
}

Selection RoundRobinPolicy::select_worker_with_headers(WorkerList workers, std::optional<std::string_view>,
                                                       const Headers*) {
  std::vector<std::size_t> available = available_worker_indices(workers);
  // Nothing available: the counter stays where it is.
  if (available.empty()) return std::nullopt;
  // fetch_add returns the old value, so concurrent callers each get a distinct turn.
  const std::uint64_t turn = counter_.fetch_add(1, std::memory_order_relaxed);
  // For example, turn 7 over 3 available workers gives position 1.
  return available[turn % available.size()];
}

}  // namespace korvane::policies
