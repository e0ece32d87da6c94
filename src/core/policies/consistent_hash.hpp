// Consistent hashing: requests that belong together (one session, user,
// tenant or trace, or the same text) go to the same worker, and few move when
// workers come and go. Each worker url owns 160 points on a 64-bit ring; a
// routing key taken from the headers or the request text is hashed and the
// first point at or after its hash names the worker.
#pragma once

#include <shared_mutex>

#include "core/policies/policies.hpp"

namespace korvane::policies {

class ConsistentHashPolicy final : public LoadBalancingPolicy {
 public:
  static constexpr std::size_t kVirtualNodesPerWorker = 160;
  // Texts up to this many bytes are keys as they are; longer ones are hashed.
  static constexpr std::size_t kMaxPlainKeyBytes = 100;

  std::string debug_string() const override;
  Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                       const Headers* headers) override;
  std::string_view name() const override { return "consistent_hash"; }
  // Clears the ring; the next selection rebuilds it.
  void reset() override;

  // MurmurHash64A with this policy's seed, over the bytes of `data`.
  static std::uint64_t hash(std::string_view data);
  // The text that is hashed to find a request's worker.
  static std::string routing_key(std::optional<std::string_view> request_text, const Headers* headers);
  // The value written for `field` in a loosely JSON-like text: "field",
  // 'field' or bare field, then a colon and a quoted or bare value.
  static std::optional<std::string> extract_field_value(std::string_view text, std::string_view field);

 private:
  void update_hash_ring(WorkerList workers);
  std::optional<std::string> find_worker_by_hash(const std::string& key, std::uint64_t key_hash) const;

  mutable std::shared_mutex ring_mutex_;
  std::map<std::uint64_t, std::string> hash_ring_;
  mutable std::shared_mutex urls_mutex_;
  std::vector<std::string> ring_urls_;
};

}  // namespace korvane::policies
