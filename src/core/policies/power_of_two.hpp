// Power of two choices: two different available workers drawn at random, the
// less loaded one wins (the first drawn on equal loads). Loads come from a
// cache the caller may fill by url, else from the workers themselves.
#pragma once

#include <shared_mutex>

#include "core/policies/policies.hpp"

namespace korvane::policies {

class PowerOfTwoPolicy final : public LoadBalancingPolicy {
 public:
  std::string debug_string() const override;
  Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                       const Headers* headers) override;
  std::string_view name() const override { return "power_of_two"; }
  // Replaces the whole cache by a copy of `loads` (an empty map empties it).
  void update_loads(const LoadMap& loads) override;

  // The cached load of the worker's url if there is one, else its own load
  // read as a signed number.
  std::int64_t get_worker_load(const Worker& worker) const;

 private:
  mutable std::shared_mutex mutex_;
  LoadMap cached_loads_;
};

}  // namespace korvane::policies
