// Load balancing: the worker and policy interfaces shared by every policy.
//
// A policy chooses one worker out of a list for one request and answers with
// the position of that worker in the list it was given (never the worker
// itself). The caller owns the list; a policy keeps no worker beyond the call.
// Workers and policies are shared between threads: every implementation is
// safe to call concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvane::policies {

// Hash for unordered maps keyed by std::string that are looked up by string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Debug form of a map with text keys: {"key": value, ...}.
template <class Map>
std::string debug_map(const Map& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", key, value);
  }
  out += "}";
  return out;
}

// Something a policy can choose: an address, a health flag, load and processed
// counters and a model id. Counters and the flag are atomics in every
// implementation; policies only read them.
class Worker {
 public:
  virtual ~Worker() = default;

  // Debug representation.
  virtual std::string debug_string() const = 0;
  // The worker's address; the key by which the policies tell workers apart.
  virtual std::string_view url() const = 0;
  virtual bool is_healthy() const = 0;
  virtual void set_healthy(bool healthy) = 0;
  // Current load; lower is less busy.
  virtual std::uint64_t load() const = 0;
  virtual void increment_load() = 0;
  virtual void decrement_load() = 0;
  virtual void increment_processed() = 0;
  virtual std::uint64_t processed() const = 0;
  // The model the worker serves; groups workers for the cache-aware policy.
  virtual std::string model_id() const { return "default"; }
  virtual bool circuit_breaker_allows() const { return true; }
};

using WorkerHandle = std::shared_ptr<Worker>;
// A borrowed list of workers in the caller's order.
using WorkerList = std::span<const WorkerHandle>;
// Request headers, name to value; names are matched exactly.
using Headers = std::map<std::string, std::string, std::less<>>;
// Loads by worker url.
using LoadMap = StringMap<std::int64_t>;

using Selection = std::optional<std::size_t>;
using PairSelection = std::optional<std::pair<std::size_t, std::size_t>>;

// The positions of the workers that are healthy and whose circuit breaker
// allows a call (asked only for healthy ones), in list order.
std::vector<std::size_t> available_worker_indices(WorkerList workers);

// A selection strategy. Every selection starts from the available workers and
// answers nothing when there are none.
class LoadBalancingPolicy {
 public:
  virtual ~LoadBalancingPolicy() = default;

  // Debug representation.
  virtual std::string debug_string() const = 0;

  // Same as select_worker_with_headers without headers.
  virtual Selection select_worker(WorkerList workers, std::optional<std::string_view> request_text);
  // The policy's choice: a position in `workers`, or nothing when no worker is
  // available. `headers` may be null (no headers).
  virtual Selection select_worker_with_headers(WorkerList workers, std::optional<std::string_view> request_text,
                                               const Headers* headers) = 0;

  virtual std::string_view name() const = 0;
  virtual bool needs_headers() const { return false; }
  // Returns the policy to its initial state.
  virtual void reset() {}
  virtual void update_loads(const LoadMap& loads) {}
  virtual void on_request_complete(std::string_view worker_url, bool success) {}

  // One selection in each list; nothing when either gives nothing (the first
  // selection has happened all the same).
  virtual PairSelection select_worker_pair(WorkerList first, WorkerList second,
                                           std::optional<std::string_view> request_text);
  virtual PairSelection select_worker_pair_with_headers(WorkerList first, WorkerList second,
                                                        std::optional<std::string_view> request_text,
                                                        const Headers* headers);
};

using PolicyHandle = std::shared_ptr<LoadBalancingPolicy>;

}  // namespace korvane::policies
