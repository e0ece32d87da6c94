// A plain worker for the policy tests, and helpers to build lists of them.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/policies/policies.hpp"

namespace korvane::policies::testing {

// Load, processed count and health sit in atomics so tests can change them while policies select
// from several threads; breaker_open and breaker_asked are public so tests can steer and observe
// circuit-breaker checks.
class TestWorker : public Worker {
 public:
  explicit TestWorker(std::string url, std::string model = "default", std::uint64_t load = 0, bool healthy = true)
      : url_(std::move(url)), model_(std::move(model)), load_(load), healthy_(healthy) {}

  std::string debug_string() const override { return "TestWorker " + url_; }
  std::string_view url() const override { return url_; }
  bool is_healthy() const override { return healthy_.load(); }
  void set_healthy(bool healthy) override { healthy_.store(healthy); }
  std::uint64_t load() const override { return load_.load(); }
  void increment_load() override { ++load_; }
  void decrement_load() override { --load_; }
  void increment_processed() override { ++processed_; }
  std::uint64_t processed() const override { return processed_.load(); }
  std::string model_id() const override { return model_; }
  // Each call bumps breaker_asked, which is mutable so this const method can count; traffic is
  // allowed unless breaker_open is set.
  bool circuit_breaker_allows() const override {
    ++breaker_asked;
    return breaker_open == false;
  }

  // Sets the load directly instead of going through increment_load and decrement_load.
  void set_load(std::uint64_t load) { load_.store(load); }

  bool breaker_open = false;
  mutable std::atomic<int> breaker_asked{0};

 private:
  std::string url_;
  std::string model_;
  std::atomic<std::uint64_t> load_;
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<bool> healthy_;
};

// Takes load and health before the model, unlike the constructor, so call sites can give just a
// url and a load.
inline std::shared_ptr<TestWorker> worker(std::string url, std::uint64_t load = 0, bool healthy = true,
                                          std::string model = "default") {
  return std::make_shared<TestWorker>(std::move(url), std::move(model), load, healthy);
}

// Workers named w0, w1, ... with the given health flags.
inline std::vector<WorkerHandle> workers_with_health(std::initializer_list<bool> health) {
  std::vector<WorkerHandle> out;
  for (bool healthy : health) out.push_back(worker("w" + std::to_string(out.size()), 0, healthy));
  return out;
}

// The cast is unchecked, so the handle must hold a TestWorker, as every handle built by these
// helpers does.
inline TestWorker& as_test(const WorkerHandle& w) { return static_cast<TestWorker&>(*w); }

}  // namespace korvane::policies::testing
