// Selection throughput of the load-balancing policies: each policy over 16
// workers, and the cache-aware policy with 2,000-character prompts that share
// long prefixes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/policies/cache_aware.hpp"
#include "core/policies/consistent_hash.hpp"
#include "core/policies/power_of_two.hpp"
#include "core/policies/random.hpp"
#include "core/policies/round_robin.hpp"
#include "core/random.hpp"

namespace kp = korvane::policies;

namespace {

// Worker stub that always reports healthy, ignores set_healthy and reports zero processed, so
// policies see a fixed set of workers whose load changes only through their own increment and
// decrement calls.
class BenchWorker final : public kp::Worker {
 public:
  explicit BenchWorker(std::string url) : url_(std::move(url)) {}
  std::string debug_string() const override { return url_; }
  std::string_view url() const override { return url_; }
  bool is_healthy() const override { return true; }
  void set_healthy(bool) override {}
  // Relaxed atomics: the count is read and changed without ordering any other memory.
  std::uint64_t load() const override { return load_.load(std::memory_order_relaxed); }
  void increment_load() override { load_.fetch_add(1, std::memory_order_relaxed); }
  void decrement_load() override { load_.fetch_sub(1, std::memory_order_relaxed); }
  void increment_processed() override {}
  std::uint64_t processed() const override { return 0; }

 private:
  std::string url_;
  std::atomic<std::uint64_t> load_{0};
};

std::vector<kp::WorkerHandle> make_workers(int n) {
  std::vector<kp::WorkerHandle> workers;
  for (int i = 0; i < n; ++i) workers.push_back(std::make_shared<BenchWorker>("http://worker-" + std::to_string(i) + ":8000"));
  return workers;
}

// Adds up every selected index, and main's return value depends on it, so the results of the timed
// loops are used.
std::size_t g_sink = 0;

// Runs `select(i)` for i in [0, count) and prints selections per second,
// after a warm-up over [count, count + count / 10).
template <class F>
void measure(const char* label, std::size_t count, F&& select) {
  // The warm-up indices start at count, e.g. 2,000,000 to 2,199,999 for count 2,000,000, so
  // callers must reduce i modulo their own data; an empty selection adds 0.
  for (std::size_t i = count; i < count + count / 10; ++i) g_sink += select(i).value_or(0);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) g_sink += select(i).value_or(0);
  // Example: 2,000,000 selections in 0.5 s print 4,000,000 selections/s and 0.250 us/selection.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-58s %12.0f selections/s  %8.3f us/selection\n", label, static_cast<double>(count) / seconds,
              seconds * 1e6 / static_cast<double>(count));
}

// The run of spaces in kAlphabet makes a space more likely than any single letter, so the text has
// word-like breaks.
std::string random_text(std::size_t chars) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz      ,.";
  std::string text;
  text.reserve(chars);
  for (std::size_t i = 0; i < chars; ++i) text.push_back(kAlphabet[korvane::random_range(0, sizeof kAlphabet - 1)]);
  return text;
}

// Prompts of `length` characters: one of `prefixes` shared prefixes of
// `prefix_length` characters, then a suffix of their own.
std::vector<std::string> make_prompts(std::size_t count, std::size_t prefixes, std::size_t prefix_length,
                                      std::size_t length) {
  // Prompt i takes prefix i % prefixes, so prefixes must be nonzero; with 1,024 prompts and 16
  // prefixes, 64 prompts share each prefix.
  std::vector<std::string> shared;
  for (std::size_t i = 0; i < prefixes; ++i) shared.push_back(random_text(prefix_length));
  std::vector<std::string> prompts;
  prompts.reserve(count);
  // The suffix is length - prefix_length characters, e.g. 2,000 - 1,500 = 500.
  for (std::size_t i = 0; i < count; ++i) prompts.push_back(shared[i % prefixes] + random_text(length - prefix_length));
  return prompts;
}

}  // namespace

int main() {
  const auto workers = make_workers(16);
  constexpr std::size_t kSimple = 2'000'000;

  std::printf("Policies over 16 healthy workers\n");
  {
    kp::RoundRobinPolicy policy;
    measure("round_robin", kSimple, [&](std::size_t) { return policy.select_worker(workers, std::nullopt); });
  }
  {
    kp::RandomPolicy policy;
    measure("random", kSimple, [&](std::size_t) { return policy.select_worker(workers, std::nullopt); });
  }
  {
    kp::PowerOfTwoPolicy policy;
    measure("power_of_two", kSimple, [&](std::size_t) { return policy.select_worker(workers, std::nullopt); });
  }
  {
    // One policy serves both runs below, so the text run follows the header run on the same
    // instance.
    kp::ConsistentHashPolicy policy;
    std::vector<kp::Headers> headers;
    // 1,024 distinct session values, cycled by i % 1,024 over 500,000 selections.
    for (int i = 0; i < 1024; ++i) headers.push_back({{"x-session-id", "session-" + std::to_string(i)}});
    measure("consistent_hash (x-session-id header)", kSimple / 4, [&](std::size_t i) {
      return policy.select_worker_with_headers(workers, std::nullopt, &headers[i % headers.size()]);
    });
    // 8 prefixes of 150 characters plus 50-character suffixes, 200 characters in all.
    const auto texts = make_prompts(1024, 8, 150, 200);
    measure("consistent_hash (200-byte text)", kSimple / 4,
            [&](std::size_t i) { return policy.select_worker(workers, texts[i % texts.size()]); });
  }

  std::printf("\nCache-aware policy, 16 workers, prompts of 2,000 characters\n");
  {
    // A working set of 1,024 prompts over 16 shared 1,500-character prefixes,
    // cycled: after the first round most selections are cache hits.
    auto policy = kp::CacheAwarePolicy::create().value();
    // The policy is given the workers before any selection.
    policy->init_workers(workers);
    // 100,000 selections cycle the 1,024 prompts about 98 times.
    const auto prompts = make_prompts(1024, 16, 1500, 2000);
    measure("cache_aware (1,024 recurring prompts, 16 shared prefixes)", 100'000,
            [&](std::size_t i) { return policy->select_worker(workers, prompts[i % prompts.size()]); });
  }
  {
    // Every prompt new: each selection matches its shared prefix and adds a
    // new 500-character leaf to the tree.
    auto policy = kp::CacheAwarePolicy::create().value();
    policy->init_workers(workers);
    // 55,000 prompts cover the 50,000 timed selections plus the 5,000 warm-up ones at indices
    // 50,000 to 54,999, so every call, warm-up included, gets a prompt of its own.
    const auto prompts = make_prompts(55'000, 16, 1500, 2000);
    measure("cache_aware (50,000 distinct prompts, 16 shared prefixes)", 50'000,
            [&](std::size_t i) { return policy->select_worker(workers, prompts[i]); });
  }
  // Ties the sink to the exit status; in practice this returns 0.
  return g_sink == 42 ? 1 : 0;
}
