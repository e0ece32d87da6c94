/*
 * Implements the shared helpers of the policy interface: the availability filter, plus the
 * header-less and paired selection forms, which all delegate to select_worker_with_headers.
 */
#include "core/policies/policies.hpp"

namespace korvane::policies {

std::vector<std::size_t> available_worker_indices(WorkerList workers) {
  std::vector<std::size_t> available;
  available.reserve(workers.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const Worker& worker = *workers[i];
    // Positions are pushed in list order, so callers taking front() get the earliest available
    // worker.
    if (worker.is_healthy() && worker.circuit_breaker_allows()) available.push_back(i);
  }
  return available;
}

Selection LoadBalancingPolicy::select_worker(WorkerList workers, std::optional<std::string_view> request_text) {
  return select_worker_with_headers(workers, request_text, nullptr);
}

PairSelection LoadBalancingPolicy::select_worker_pair(WorkerList first, WorkerList second,
                                                      std::optional<std::string_view> request_text) {
  return select_worker_pair_with_headers(first, second, request_text, nullptr);
}

PairSelection LoadBalancingPolicy::select_worker_pair_with_headers(WorkerList first, WorkerList second,
                                                                   std::optional<std::string_view> request_text,
                                                                   const Headers* headers) {
  // Selections run in order. When the second fails, the first has already run and may have changed
  // policy state, such as recording text in a cache-aware tree.
  Selection a = select_worker_with_headers(first, request_text, headers);
  if (!a) return std::nullopt;
  Selection b = select_worker_with_headers(second, request_text, headers);
  if (!b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace korvane::policies
