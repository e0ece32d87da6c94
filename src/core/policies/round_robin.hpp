// Round robin over the available workers. One counter serves every caller and
// every list: it does not restart when the list changes.
#pragma once

#include <atomic>

#include "core/policies/policies.hpp"

namespace korvane::policies {

class RoundRobinPolicy final : public LoadBalancingPolicy {
 public:
  std::string debug_string() const override;
  Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                       const Headers* headers) override;
  std::string_view name() const override { return "round_robin"; }
  // Back to the first available worker.
  void reset() override { counter_.store(0, std::memory_order_relaxed); }

  std::uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace korvane::policies
