// The process-wide metrics registry and its text exposition (format 0.0.4).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/actor/address.hpp"

namespace korvane::metrics {

struct HistogramData {
  std::vector<double> buckets;        // upper bounds, in rendering order
  std::vector<std::uint64_t> counts;  // per bucket, not cumulated; at least one per bound
  std::uint64_t sum = 0;              // microseconds
  std::uint64_t count = 0;
};
using HistogramSnapshot = HistogramData;

// The node's own figures, gathered by the metrics endpoint.
struct NodeMetricsSnapshot {
  // Status name to member count, rendered in this order.
  std::vector<std::pair<std::string, std::uint64_t>> member_counts;
  actor::NodeId node_id;
  std::uint64_t actors_total = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t actors_created_total = 0;
  std::uint64_t actors_stopped_total = 0;
};

// Splits "name:labels" at the first colon; the label text may be empty.
std::pair<std::string_view, std::string_view> parse_key(std::string_view key);

// The shortest plain decimal that reads back as the same value, never with an
// exponent ("1", "0.005", "2.5").
std::string format_bound(double value);

class MetricsRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  MetricsRegistry() : start_time_(Clock::now()) {}
  explicit MetricsRegistry(Clock::time_point start_time) : start_time_(start_time) {}

  // Keyed by metric name, optionally ":" and a label text written as stored.
  std::atomic<std::uint64_t>& counter(const std::string& key);
  std::atomic<std::uint64_t>& gauge(const std::string& key);
  void set_histogram(const std::string& key, HistogramData data);

  std::string export_prometheus(const NodeMetricsSnapshot& snapshot) const {
    return export_prometheus(snapshot, Clock::now());
  }
  std::string export_prometheus(const NodeMetricsSnapshot& snapshot, Clock::time_point now) const;

 private:
  using AtomicTable = std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>>;

  static std::atomic<std::uint64_t>& slot(std::mutex& mutex, AtomicTable& table, const std::string& key);
  static void render_values(std::string& out, std::mutex& mutex, const AtomicTable& table, std::string_view type);

  mutable std::mutex counters_mutex_;
  AtomicTable counters_;
  mutable std::mutex gauges_mutex_;
  AtomicTable gauges_;
  mutable std::mutex histograms_mutex_;
  std::unordered_map<std::string, HistogramData> histograms_;
  Clock::time_point start_time_;
};

// The one registry of the process, created on first use and never released.
MetricsRegistry& METRICS();

}  // namespace korvane::metrics
