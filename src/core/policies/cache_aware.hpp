// Cache-aware selection for workers that cache recent request prefixes (model
// servers): a request goes to the worker that most recently received the
// longest prefix of the same text, unless loads are too uneven, in which case
// it goes to the least loaded worker. One prefix tree per model id, whose
// tenants are worker urls; a background thread trims the trees periodically.
#pragma once

#include <condition_variable>
#include <thread>

#include "core/policies/policies.hpp"
#include "core/policies/tree.hpp"
#include "core/result.hpp"

namespace korvane::policies {

struct CacheAwareConfig {
  // A best match rate strictly above it is a cache hit.
  float cache_threshold = 0.5F;
  // Load spread that must be exceeded for loads to count as imbalanced.
  std::size_t balance_abs_threshold = 32;
  // Ratio of highest to lowest load that must be exceeded as well.
  float balance_rel_threshold = 1.0001F;
  // Seconds between two eviction passes of the background thread; 0 starts none.
  std::uint64_t eviction_interval_secs = 60;
  // Characters each tenant may keep in each tree.
  std::size_t max_tree_size = 100000;
};

class CacheAwarePolicy final : public LoadBalancingPolicy {
 public:
  // Starts the eviction thread unless `config.eviction_interval_secs` is 0;
  // fails when the thread cannot be started. `clock` (default: the system
  // clock) stamps the trees' access times.
  static Result<std::shared_ptr<CacheAwarePolicy>> create(CacheAwareConfig config = {}, TreeClock clock = {});
  // Stops the eviction thread (promptly, also in the middle of its wait).
  ~CacheAwarePolicy() override;
  CacheAwarePolicy(const CacheAwarePolicy&) = delete;
  CacheAwarePolicy& operator=(const CacheAwarePolicy&) = delete;

  std::string debug_string() const override;
  Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                       const Headers* headers) override;
  std::string_view name() const override { return "cache_aware"; }

  // Records every worker's url (healthy or not) as a tenant of its model
  // group's tree.
  void init_workers(WorkerList workers);
  // Records `url` in the tree of `model_id`, taken as it is.
  void add_worker_by_url(std::string_view url, std::string_view model_id);
  // Forgets `url` in every tree.
  void remove_worker_by_url(std::string_view url);
  // Trims every tree to `max_size` characters per tenant now.
  void evict_cache(std::size_t max_size);

  const CacheAwareConfig& config() const { return config_; }
  bool has_eviction_thread() const { return eviction_thread_.joinable(); }
  // The used characters per tenant of one model id's tree; empty when there is
  // no such tree.
  StringMap<std::size_t> used_size_per_tenant(std::string_view model_id) const;

  // The model group of a worker's model id: empty and "unknown" mean "default".
  static std::string_view model_group(std::string_view model_id);

 private:
  struct Trees;
  struct Stop;

  CacheAwarePolicy(CacheAwareConfig config, TreeClock clock);
  static void run_eviction(std::shared_ptr<Trees> trees, std::shared_ptr<Stop> stop, std::uint64_t interval_secs,
                           std::size_t max_tree_size);

  CacheAwareConfig config_;
  std::shared_ptr<Trees> trees_;
  std::shared_ptr<Stop> stop_;
  std::thread eviction_thread_;
};

}  // namespace korvane::policies
