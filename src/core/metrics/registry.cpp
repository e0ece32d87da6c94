/*
 * Keeps counters and gauges as atomics in two tables, each guarded by its own mutex, and
 * histograms as copied data, all keyed "name" or "name:labels". counter and gauge hand out a
 * reference that callers update without any lock. unique_ptr keeps each atomic's address fixed
 * when its table rehashes. export_prometheus writes the node's own figures, then counters, gauges
 * and histograms. Entries sharing a metric name go under one TYPE line.
 */
#include "core/metrics/registry.hpp"

#include <charconv>

#include <fmt/format.h>

namespace korvane::metrics {
namespace {

// Groups (label text, item) pairs by metric name, keeping first-seen order.
template <class T>
class Groups {
 public:
  // The index is stored only when a name is first seen, so each name gets one group and one TYPE
  // line, followed by all its samples.
  void add(std::string_view name, std::string_view labels, T item) {
    auto [it, inserted] = index_.try_emplace(std::string(name), groups_.size());
    if (inserted) groups_.push_back({std::string(name), {}});
    groups_[it->second].second.emplace_back(std::string(labels), std::move(item));
  }
  const auto& groups() const { return groups_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, T>>>> groups_;
};

// Braces appear only when there are labels: ("x", "", "3") gives "x 3".
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out.push_back('{');
    out += labels;
    out.push_back('}');
  }
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

}  // namespace

// Only the first colon splits, so the labels may contain colons: "m:a=\"1:2\"" gives name m and
// labels a="1:2".
std::pair<std::string_view, std::string_view> parse_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return {key, {}};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

std::string format_bound(double value) {
  char buffer[512];
  // to_chars without a precision gives the shortest text that reads back exactly; the fixed format
  // rules out an exponent.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// The lock covers only the lookup and insertion. A new key starts at zero, and the returned
// reference is then used without the lock.
std::atomic<std::uint64_t>& MetricsRegistry::slot(std::mutex& mutex, AtomicTable& table, const std::string& key) {
  std::lock_guard lock(mutex);
  auto& entry = table[key];
  if (!entry) entry = std::make_unique<std::atomic<std::uint64_t>>(0);
  return *entry;
}

std::atomic<std::uint64_t>& MetricsRegistry::counter(const std::string& key) {
  return slot(counters_mutex_, counters_, key);
}

std::atomic<std::uint64_t>& MetricsRegistry::gauge(const std::string& key) {
  return slot(gauges_mutex_, gauges_, key);
}

// The whole histogram for the key is replaced; the last call wins.
void MetricsRegistry::set_histogram(const std::string& key, HistogramData data) {
  std::lock_guard lock(histograms_mutex_);
  histograms_[key] = std::move(data);
}

// Values are loaded under the lock and formatted after it is released, so writers wait only for
// the copy.
void MetricsRegistry::render_values(std::string& out, std::mutex& mutex, const AtomicTable& table,
                                    std::string_view type) {
  Groups<std::uint64_t> groups;
  {
    std::lock_guard lock(mutex);
    for (const auto& [key, value] : table) {
      const auto [name, labels] = parse_key(key);
      groups.add(name, labels, value->load(std::memory_order_relaxed));
    }
  }
  for (const auto& [name, entries] : groups.groups()) {
    out += fmt::format("# TYPE {} {}\n", name, type);
    for (const auto& [labels, value] : entries) sample(out, name, labels, std::to_string(value));
  }
}

std::string MetricsRegistry::export_prometheus(const NodeMetricsSnapshot& snapshot, Clock::time_point now) const {
  std::string out;
  const std::string node_label = fmt::format("node_id=\"{}\"", snapshot.node_id.to_decimal());
  // Uptime is measured from start_time_. Below it is clamped at 0 for a `now` earlier than the
  // start, which the explicit constructor allows.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - start_time_).count();

  auto node_metric = [&](std::string_view name, std::string_view help, std::string_view type,
                         std::uint64_t value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    sample(out, name, node_label, std::to_string(value));
  };
  node_metric("korvane_actors_total", "Current number of actors", "gauge", snapshot.actors_total);
  node_metric("korvane_uptime_seconds", "Node uptime in seconds", "counter",
              static_cast<std::uint64_t>(std::max<std::int64_t>(uptime, 0)));
  node_metric("korvane_messages_total", "Total messages processed", "counter", snapshot.messages_total);
  node_metric("korvane_actors_created_total", "Total actors created", "counter", snapshot.actors_created_total);
  node_metric("korvane_actors_stopped_total", "Total actors stopped", "counter", snapshot.actors_stopped_total);
  // The member header is written even when there are no statuses. Each status becomes a sample
  // carrying the node label and a status label.
  out += "# HELP korvane_cluster_members Number of cluster members\n# TYPE korvane_cluster_members gauge\n";
  for (const auto& [status, count] : snapshot.member_counts) {
    sample(out, "korvane_cluster_members", fmt::format("{},status=\"{}\"", node_label, status),
           std::to_string(count));
  }

  // Counter and gauge families get a TYPE line but no HELP line.
  render_values(out, counters_mutex_, counters_, "counter");
  render_values(out, gauges_mutex_, gauges_, "gauge");

  // Histogram data is copied under the lock and rendered after it is released.
  Groups<HistogramSnapshot> histograms;
  {
    std::lock_guard lock(histograms_mutex_);
    for (const auto& [key, data] : histograms_) {
      const auto [name, labels] = parse_key(key);
      histograms.add(name, labels, data);
    }
  }
  for (const auto& [name, entries] : histograms.groups()) {
    out += fmt::format("# TYPE {} histogram\n", name);
    const std::string bucket_name = name + "_bucket";
    for (const auto& [labels, h] : entries) {
      // A comma is added only when there are labels, so the le label joins them correctly.
      const std::string prefix = labels.empty() ? std::string() : labels + ",";
      std::uint64_t running = 0;
      for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        // Buckets are cumulative: counts 2 and 3 on bounds 0.1 and 0.5 give le="0.1" 2 and
        // le="0.5" 5. A bound with no count adds 0.
        running += i < h.counts.size() ? h.counts[i] : 0;
        sample(out, bucket_name, fmt::format("{}le=\"{}\"", prefix, format_bound(h.buckets[i])),
               std::to_string(running));
      }
      // The +Inf bucket takes the total count, not the running sum of the buckets.
      sample(out, bucket_name, prefix + "le=\"+Inf\"", std::to_string(h.count));
      // The sum is stored in microseconds and written in seconds with six decimals: 1500000 gives
      // 1.500000.
      sample(out, name + "_sum", labels, fmt::format("{:.6f}", static_cast<double>(h.sum) / 1000000.0));
      sample(out, name + "_count", labels, std::to_string(h.count));
    }
  }
  return out;
}

MetricsRegistry& METRICS() {
  // The registry is never deleted, so references handed out stay valid until the process ends.
  static MetricsRegistry* registry = new MetricsRegistry();
  return *registry;
}

}  // namespace korvane::metrics
