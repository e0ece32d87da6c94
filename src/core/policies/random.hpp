// Uniform random choice among the available workers.
#pragma once

#include "core/policies/policies.hpp"

namespace korvane::policies {

// Holds no state of its own, so it overrides neither update_loads nor reset, and its debug string
// is constant.
class RandomPolicy final : public LoadBalancingPolicy {
 public:
  std::string debug_string() const override { return "RandomPolicy"; }
  Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                       const Headers* headers) override;
  std::string_view name() const override { return "random"; }
};

}  // namespace korvane::policies
