/*
 * Checks the Prometheus text that MetricsRegistry::export_prometheus writes. It starts with a
 * fixed block of node metrics from a NodeMetricsSnapshot, then the cluster member lines, then
 * every registered counter, gauge and histogram grouped by name. Registry keys have the form
 * name:labels, split by parse_key, and histogram bounds are printed by format_bound.
 */
#include <gtest/gtest.h>

#include "core/metrics/registry.hpp"

namespace korvane::metrics {
namespace {

// Expected node block with %ID% where the node id goes; with no member counts, the cluster member
// metric has its HELP and TYPE lines and no samples.
constexpr const char* kNodeBlock =
    "# HELP korvane_actors_total Current number of actors\n"
    "# TYPE korvane_actors_total gauge\n"
    "korvane_actors_total{node_id=\"%ID%\"} 3\n"
    "# HELP korvane_uptime_seconds Node uptime in seconds\n"
    "# TYPE korvane_uptime_seconds counter\n"
    "korvane_uptime_seconds{node_id=\"%ID%\"} 7\n"
    "# HELP korvane_messages_total Total messages processed\n"
    "# TYPE korvane_messages_total counter\n"
    "korvane_messages_total{node_id=\"%ID%\"} 42\n"
    "# HELP korvane_actors_created_total Total actors created\n"
    "# TYPE korvane_actors_created_total counter\n"
    "korvane_actors_created_total{node_id=\"%ID%\"} 5\n"
    "# HELP korvane_actors_stopped_total Total actors stopped\n"
    "# TYPE korvane_actors_stopped_total counter\n"
    "korvane_actors_stopped_total{node_id=\"%ID%\"} 2\n"
    "# HELP korvane_cluster_members Number of cluster members\n"
    "# TYPE korvane_cluster_members gauge\n";

std::string node_block(std::string_view id) {
  std::string text = kNodeBlock;
  // Each search restarts from the beginning of the text after a replacement.
  for (auto pos = text.find("%ID%"); pos != std::string::npos; pos = text.find("%ID%")) text.replace(pos, 4, id);
  return text;
}

NodeMetricsSnapshot snapshot(actor::NodeId id) {
  NodeMetricsSnapshot s;
  s.node_id = id;
  s.actors_total = 3;
  s.messages_total = 42;
  s.actors_created_total = 5;
  s.actors_stopped_total = 2;
  return s;
}

TEST(MetricsTest, NodeBlockAlone) {
  const auto start = MetricsRegistry::Clock::now();
  MetricsRegistry registry(start);
  // 7999 ms of uptime is exported as 7 seconds, so whole seconds are truncated, not rounded.
  const auto now = start + std::chrono::milliseconds(7999);
  EXPECT_EQ(registry.export_prometheus(snapshot(actor::NodeId(0)), now), node_block("0"));

  const actor::NodeId big(~korvane::u128(0));
  // The node id is printed as a decimal 128-bit number: all bits set is 2^128 - 1.
  EXPECT_EQ(registry.export_prometheus(snapshot(big), now), node_block("340282366920938463463374607431768211455"));
}

TEST(MetricsTest, MembersCountersGaugesAndHistograms) {
  const auto start = MetricsRegistry::Clock::now();
  MetricsRegistry registry(start);
  registry.counter("requests") += 4;
  // The key splits at its first colon only, so the label value keeps its own colon.
  registry.counter("errors:kind=\"a:b\"") += 1;
  registry.gauge("queue:q=\"x\"").store(9);
  // Bucket counts 2 and 3 are exported cumulatively as 2 and 5, then the total 6 for +Inf; the sum
  // 1500000 appears as 1.500000.
  registry.set_histogram("rpc_seconds:method=\"get\"", HistogramData{{0.1, 1.0}, {2, 3}, 1500000, 6});

  auto s = snapshot(actor::NodeId(1));
  s.member_counts = {{"Alive", 2}, {"Dead", 1}};
  const std::string text = registry.export_prometheus(s, start + std::chrono::seconds(7));

  const std::string expected_tail =
      "korvane_cluster_members{node_id=\"1\",status=\"Alive\"} 2\n"
      "korvane_cluster_members{node_id=\"1\",status=\"Dead\"} 1\n";
  // Member lines follow the node block in the order given, with node_id before status.
  ASSERT_EQ(text.substr(0, node_block("1").size() + expected_tail.size()), node_block("1") + expected_tail);
  const std::string rest = text.substr(node_block("1").size() + expected_tail.size());

  // Groups come in table order, which is not fixed: check each block.
  EXPECT_NE(rest.find("# TYPE requests counter\nrequests 4\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("# TYPE errors counter\nerrors{kind=\"a:b\"} 1\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("# TYPE queue gauge\nqueue{q=\"x\"} 9\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("# TYPE rpc_seconds histogram\n"
                      "rpc_seconds_bucket{method=\"get\",le=\"0.1\"} 2\n"
                      "rpc_seconds_bucket{method=\"get\",le=\"1\"} 5\n"
                      "rpc_seconds_bucket{method=\"get\",le=\"+Inf\"} 6\n"
                      "rpc_seconds_sum{method=\"get\"} 1.500000\n"
                      "rpc_seconds_count{method=\"get\"} 6\n"),
            std::string::npos)
      << rest;
  // The first counter block must precede the first gauge, and the first gauge the first histogram.
  EXPECT_LT(rest.find("counter"), rest.find("gauge"));
  EXPECT_LT(rest.find("gauge"), rest.find("histogram"));
}

TEST(MetricsTest, KeysAndBounds) {
  EXPECT_EQ(parse_key("a"), (std::pair<std::string_view, std::string_view>{"a", ""}));
  EXPECT_EQ(parse_key("a:x:y"), (std::pair<std::string_view, std::string_view>{"a", "x:y"}));
  // Bounds are printed in plain decimal with no exponent and no trailing zeros, so 1e20 is written
  // out in full and 1.0 as 1.
  for (auto [value, text] : std::initializer_list<std::pair<double, const char*>>{
           {1.0, "1"}, {0.005, "0.005"}, {2.5, "2.5"}, {0.00001, "0.00001"}, {1e20, "100000000000000000000"}}) {
    EXPECT_EQ(format_bound(value), text);
  }
}

// METRICS() hands out one process-wide registry, the same object on every call.
TEST(MetricsTest, ProcessRegistryIsShared) { EXPECT_EQ(&METRICS(), &METRICS()); }

}  // namespace
}  // namespace korvane::metrics
