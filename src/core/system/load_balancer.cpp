/*
 * Load counters kept per cluster member, and the wrapper that shows a member to load-balancing
 * policies as a worker. Each counter change also stamps the current Unix time in milliseconds as
 * last activity. A MemberWorker takes its url and starting health from the member and sends every
 * count to a shared tracker, so the counts outlive the wrapper.
 */
#include "core/system/load_balancer.hpp"

#include <chrono>

#include <fmt/format.h>

namespace korvane::system {

NodeLoadTracker::NodeLoadTracker() : last_activity_millis_(unix_millis()) {}

void NodeLoadTracker::stamp() { last_activity_millis_.store(unix_millis(), std::memory_order_relaxed); }

void NodeLoadTracker::increment_load() {
  load_.fetch_add(1, std::memory_order_relaxed);
  stamp();
}

void NodeLoadTracker::decrement_load() {
  std::uint64_t current = load_.load(std::memory_order_relaxed);
  // Compare-and-swap loop, so concurrent decrements never take the count below zero. A failed
  // exchange reloads `current` and tries again; at 0 the count stays as it is and only the stamp
  // changes.
  while (current > 0 && !load_.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
  stamp();
}

void NodeLoadTracker::increment_processed() {
  processed_.fetch_add(1, std::memory_order_relaxed);
  stamp();
}

std::string NodeLoadTracker::debug_string() const {
  return fmt::format("NodeLoadTracker {{ load: {}, processed: {}, last_activity_millis: {} }}", load(), processed(),
                     last_activity_millis());
}

MemberWorker::MemberWorker(const cluster::MemberInfo& member, std::shared_ptr<NodeLoadTracker> tracker)
    : url_(korvane::to_string(member.addr)),
      is_alive_(member.status == cluster::MemberStatus::Alive),
      tracker_(std::move(tracker)) {}

std::string MemberWorker::debug_string() const {
  return fmt::format("MemberWorker {{ url: \"{}\", is_alive: {}, load_tracker: {} }}", url_, is_healthy(),
                     tracker_->debug_string());
}

}  // namespace korvane::system
