// Cluster members seen as workers, so that a load-balancing policy can choose
// among the members hosting a named actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/cluster/member.hpp"
#include "core/policies/policies.hpp"
#include "core/wall_clock.hpp"

namespace korvane::system {

// Per-member counters that outlive the short-lived worker wrappers.
class NodeLoadTracker {
 public:
  // Starts the last-activity stamp at construction time, not at 0.
  NodeLoadTracker();

  // Each read is relaxed and on its own: the three values may come from different moments.
  std::uint64_t load() const noexcept { return load_.load(std::memory_order_relaxed); }
  std::uint64_t processed() const noexcept { return processed_.load(std::memory_order_relaxed); }
  std::uint64_t last_activity_millis() const noexcept { return last_activity_millis_.load(std::memory_order_relaxed); }

  void increment_load();
  // Stops at 0.
  void decrement_load();
  void increment_processed();

  std::string debug_string() const;

 private:
  void stamp();

  std::atomic<std::uint64_t> load_{0};
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> last_activity_millis_{0};
};

// Adapts one cluster member to the policy Worker interface. The member's address text is the url,
// and health starts as whether the member was Alive; set_healthy can change it later. Every load
// and processed call goes to the shared tracker.
class MemberWorker final : public policies::Worker {
 public:
  MemberWorker(const cluster::MemberInfo& member, std::shared_ptr<NodeLoadTracker> tracker);

  std::string debug_string() const override;
  std::string_view url() const override { return url_; }
  bool is_healthy() const override { return is_alive_.load(std::memory_order_relaxed); }
  void set_healthy(bool healthy) override { is_alive_.store(healthy, std::memory_order_relaxed); }
  std::uint64_t load() const override { return tracker_->load(); }
  void increment_load() override { tracker_->increment_load(); }
  void decrement_load() override { tracker_->decrement_load(); }
  void increment_processed() override { tracker_->increment_processed(); }
  std::uint64_t processed() const override { return tracker_->processed(); }

  // Hands out the shared tracker, which a caller can copy to keep the counts after this wrapper is
  // gone.
  const std::shared_ptr<NodeLoadTracker>& tracker() const noexcept { return tracker_; }

 private:
  std::string url_;
  // Atomic, so set_healthy and is_healthy may run on different threads without a lock.
  std::atomic<bool> is_alive_;
  std::shared_ptr<NodeLoadTracker> tracker_;
};

}  // namespace korvane::system
