/*
 * Implements the cache-aware policy with three parts: per-model prefix trees in a shared Trees
 * object behind one mutex, a Stop flag with a condition variable for the eviction thread, and a
 * selection that checks load imbalance first and otherwise routes by the best prefix match rate.
 * Workers are grouped by model_group afresh on each call. Every tree access, including the
 * background trim, goes through Trees::mutex. The eviction thread gets its own shared_ptr copies
 * of Trees and Stop and never reads the policy object, and the destructor sets the flag and joins
 * before those members go away.
 */
#include "core/policies/cache_aware.hpp"

#include <chrono>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/policies/unicode.hpp"

namespace korvane::policies {
namespace {

// Log target attached to every debug message in this file.
constexpr std::string_view kTarget = "korvane_actor::policies::cache_aware";

// Intervals beyond this are waited out without a deadline (only a stop ends
// them), which keeps the deadline arithmetic far from overflow.
constexpr std::uint64_t kLongestTimedWaitSecs = 100ULL * 365 * 24 * 3600;

// One model group: its id is a view into Grouping::models or a literal returned by model_group,
// and its worker positions are kept in input order.
struct Group {
  std::string_view model;
  std::vector<std::size_t> positions;
};

// The given positions by model group, groups in the order of their first
// position. Views of the model ids point into `models`, which is filled once.
struct Grouping {
  // Reserved to positions.size() before filling, so push_back never reallocates and the views held
  // in groups stay valid.
  std::vector<std::string> models;
  std::vector<Group> groups;
  // Group index by position in the worker list.
  std::vector<std::size_t> group_of;
};

// Precondition: each position is a valid index into workers. Example: positions {0,1,2} with
// models "a", "" and "a" give groups a:{0,2} and default:{1}, with group_of[0]=0, group_of[1]=1
// and group_of[2]=0. Entries of group_of for positions not given stay 0 and mean nothing.
Grouping group_by_model(WorkerList workers, const std::vector<std::size_t>& positions) {
  Grouping out;
  out.models.reserve(positions.size());
  out.group_of.assign(workers.size(), 0);
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(positions.size());
  for (std::size_t pos : positions) {
    out.models.push_back(workers[pos]->model_id());
    const std::string_view model = CacheAwarePolicy::model_group(out.models.back());
    const auto [it, added] = index.try_emplace(model, out.groups.size());
    if (added) out.groups.push_back(Group{model, {}});
    out.groups[it->second].positions.push_back(pos);
    out.group_of[pos] = it->second;
  }
  return out;
}

// Precondition: positions is non-empty, because front is read unchecked. Only a strictly smaller
// load replaces the best, so ties keep the earliest position.
std::size_t least_loaded(WorkerList workers, const std::vector<std::size_t>& positions) {
  std::size_t best = positions.front();
  std::uint64_t best_load = workers[best]->load();
  for (std::size_t i = 1; i < positions.size(); ++i) {
    const std::uint64_t load = workers[positions[i]]->load();
    if (load < best_load) {
      best = positions[i];
      best_load = load;
    }
  }
  return best;
}

}  // namespace

// Trees keyed by model id, all sharing one clock. Every method that touches by_model takes mutex
// first.
struct CacheAwarePolicy::Trees {
  explicit Trees(TreeClock c) : clock(std::move(c)) {}

  // Finds or creates the tree for model_id, and the caller must hold mutex. The transparent
  // StringMap lets the lookup use the string_view directly, and only a new entry copies the id.
  Tree& get(std::string_view model_id) {
    auto it = by_model.find(model_id);
    if (it == by_model.end()) it = by_model.emplace(std::string(model_id), std::make_unique<Tree>(clock)).first;
    return *it->second;
  }

  TreeClock clock;
  mutable std::mutex mutex;
  StringMap<std::unique_ptr<Tree>> by_model;
};

// Stop request shared by the destructor and the eviction thread. requested is read and written
// only under mutex, so a notify cannot slip in between the thread's check and its wait.
struct CacheAwarePolicy::Stop {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
};

std::string_view CacheAwarePolicy::model_group(std::string_view model_id) {
  if (model_id.empty() || model_id == "unknown") return "default";
  return model_id;
}

CacheAwarePolicy::CacheAwarePolicy(CacheAwareConfig config, TreeClock clock)
    : config_(config), trees_(std::make_shared<Trees>(std::move(clock))), stop_(std::make_shared<Stop>()) {}

Result<std::shared_ptr<CacheAwarePolicy>> CacheAwarePolicy::create(CacheAwareConfig config, TreeClock clock) {
  // The constructor is private, so make_shared cannot reach it, and the shared_ptr is built from
  // new instead.
  std::shared_ptr<CacheAwarePolicy> policy(new CacheAwarePolicy(config, std::move(clock)));
  if (config.eviction_interval_secs != 0) {
    try {
      // The thread gets copies of the shared pointers rather than this, so it keeps Trees and Stop
      // alive on its own. If starting fails, policy is destroyed on return, and its destructor
      // finds no joinable thread and returns at once.
      policy->eviction_thread_ = std::thread(run_eviction, policy->trees_, policy->stop_,
                                             config.eviction_interval_secs, config.max_tree_size);
    } catch (const std::system_error& e) {
      return RuntimeError::other(fmt::format("Failed to start the cache eviction thread: {}", e.what()));
    }
  }
  return policy;
}

CacheAwarePolicy::~CacheAwarePolicy() {
  if (!eviction_thread_.joinable()) return;
  {
    std::lock_guard lock(stop_->mutex);
    stop_->requested = true;
  }
  // Notifies after the lock is released. The woken thread then sees requested and returns, and
  // join also waits for any eviction pass already in progress.
  stop_->wake.notify_all();
  eviction_thread_.join();
}

void CacheAwarePolicy::run_eviction(std::shared_ptr<Trees> trees, std::shared_ptr<Stop> stop,
                                    std::uint64_t interval_secs, std::size_t max_tree_size) {
  const auto stopped = [&] { return stop->requested; };
  for (;;) {
    {
      std::unique_lock lock(stop->mutex);
      if (interval_secs > kLongestTimedWaitSecs) {
        stop->wake.wait(lock, stopped);
      } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(interval_secs);
        // Returns at the deadline or as soon as stopped is true, and the predicate absorbs
        // spurious wakeups.
        stop->wake.wait_until(lock, deadline, stopped);
      }
      // Checked again because wait_until also returns on timeout, when requested is still false.
      if (stop->requested) return;
    }
    // The stop lock is released before the tree lock is taken, so the destructor can set the flag
    // while a pass runs, and that pass finishes before the next check.
    std::lock_guard lock(trees->mutex);
    for (auto& [model, tree] : trees->by_model) {
      tree->evict_tenant_by_size(max_tree_size);
      KLOG_DEBUG(kTarget, fmt::format("Cache eviction completed for model {}, max_size: {}", model, max_tree_size));
    }
  }
}

std::string CacheAwarePolicy::debug_string() const {
  std::string models;
  {
    std::lock_guard lock(trees_->mutex);
    for (const auto& [model, tree] : trees_->by_model) models += fmt::format("{}\"{}\"", models.empty() ? "" : ", ", model);
  }
  return fmt::format(
      "CacheAwarePolicy {{ config: CacheAwareConfig {{ cache_threshold: {}, balance_abs_threshold: {}, "
      "balance_rel_threshold: {}, eviction_interval_secs: {}, max_tree_size: {} }}, models: [{}] }}",
      config_.cache_threshold, config_.balance_abs_threshold, config_.balance_rel_threshold,
      config_.eviction_interval_secs, config_.max_tree_size, models);
}

void CacheAwarePolicy::init_workers(WorkerList workers) {
  // Positions of all workers, healthy or not, so every url becomes a tenant.
  std::vector<std::size_t> every(workers.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  const Grouping grouping = group_by_model(workers, every);
  std::lock_guard lock(trees_->mutex);
  for (const Group& group : grouping.groups) {
    Tree& tree = trees_->get(group.model);
    // The empty text registers the url with the tree without recording any prefix.
    for (std::size_t i : group.positions) tree.insert_chars({}, workers[i]->url());
  }
}

void CacheAwarePolicy::add_worker_by_url(std::string_view url, std::string_view model_id) {
  std::lock_guard lock(trees_->mutex);
  // The model id is used as given, without model_group, so "" or "unknown" get their own trees
  // here.
  trees_->get(model_id).insert_chars({}, url);
}

void CacheAwarePolicy::remove_worker_by_url(std::string_view url) {
  std::lock_guard lock(trees_->mutex);
  for (auto& [model, tree] : trees_->by_model) tree->remove_tenant(url);
}

void CacheAwarePolicy::evict_cache(std::size_t max_size) {
  std::lock_guard lock(trees_->mutex);
  for (auto& [model, tree] : trees_->by_model) {
    tree->evict_tenant_by_size(max_size);
    KLOG_DEBUG(kTarget, fmt::format("Cache eviction for model {}, max_size: {}", model, max_size));
  }
}

StringMap<std::size_t> CacheAwarePolicy::used_size_per_tenant(std::string_view model_id) const {
  std::lock_guard lock(trees_->mutex);
  auto it = trees_->by_model.find(model_id);
  // Unlike Trees::get, this lookup never creates a tree.
  if (it == trees_->by_model.end()) return {};
  return it->second->get_used_size_per_tenant();
}

Selection CacheAwarePolicy::select_worker_with_headers(WorkerList workers,
                                                       std::optional<std::string_view> request_text,
                                                       const Headers*) {
  std::vector<std::size_t> available = available_worker_indices(workers);
  if (available.empty()) return std::nullopt;

  const Grouping grouping = group_by_model(workers, available);
  const std::vector<Group>& groups = grouping.groups;
  const std::vector<std::size_t>& group_of = grouping.group_of;

  // Highest and lowest load are taken over all given workers, available or not.
  std::uint64_t highest = 0;
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& worker : workers) {
    const std::uint64_t load = worker->load();
    highest = std::max(highest, load);
    lowest = std::min(lowest, load);
  }
  // Both thresholds must be exceeded. With the defaults, loads 100 and 10 give a spread of 90 > 32
  // and 100 > 1.0001*10, so they are imbalanced. Loads 40 and 10 spread only 30 and are not. A
  // lowest load of 0 makes the relative test pass for any positive highest load.
  const bool imbalanced = highest - lowest > config_.balance_abs_threshold &&
                          static_cast<float>(highest) > config_.balance_rel_threshold * static_cast<float>(lowest);

  if (imbalanced) {
    KLOG_DEBUG(kTarget, fmt::format("Load balancing triggered | max: {} | min: {}", highest, lowest));
    const std::size_t chosen = least_loaded(workers, available);
    // Without text nothing is recorded. With text, the chosen worker's tree learns the prefix, so
    // later requests can find it there.
    if (request_text) {
      // Decoded before the lock is taken, and all lengths below count decoded characters.
      std::u32string chars = decode_utf8(*request_text);
      std::lock_guard lock(trees_->mutex);
      trees_->get(groups[group_of[chosen]].model).insert_chars(chars, workers[chosen]->url());
    }
    return chosen;
  }

  // Absent text is treated as empty, which gives every group a rate of 0.
  const std::u32string chars = decode_utf8(request_text.value_or(std::string_view()));
  std::lock_guard lock(trees_->mutex);

  float best_rate = 0.0F;
  std::optional<std::size_t> best;
  for (const Group& group : groups) {
    PrefixMatch match = trees_->get(group.model).prefix_match_chars(chars);
    // Example: 10 characters of which 6 match give 0.6, which is above the default threshold of
    // 0.5.
    const float rate =
        chars.empty() ? 0.0F : static_cast<float>(match.matched_chars) / static_cast<float>(chars.size());
    // Only a strictly higher rate replaces the best, so a rate of 0 never selects and ties keep
    // the earlier group. The match's tenant must also be an available worker of this group, or the
    // group is skipped.
    if (!(rate > best_rate)) continue;
    for (std::size_t pos : group.positions) {
      if (workers[pos]->url() == match.tenant) {
        best = pos;
        best_rate = rate;
        break;
      }
    }
  }

  std::size_t chosen = 0;
  if (best && best_rate > config_.cache_threshold) {
    KLOG_DEBUG(kTarget, fmt::format("Cache hit with match rate {:.2f}", best_rate));
    chosen = *best;
  } else {
    KLOG_DEBUG(kTarget, fmt::format("Cache miss with match rate {:.2f}", best_rate));
    // On a miss, the group whose tree holds the fewest characters in total is picked, then its
    // least loaded worker. groups is non-empty because available was, so smallest is always set.
    const Group* smallest = nullptr;
    std::size_t smallest_size = 0;
    for (const Group& group : groups) {
      std::size_t size = 0;
      for (const auto& [tenant, count] : trees_->get(group.model).get_used_size_per_tenant()) size += count;
      if (smallest == nullptr || size < smallest_size) {
        smallest = &group;
        smallest_size = size;
      }
    }
    chosen = least_loaded(workers, smallest->positions);
  }

  // The text is recorded on both hit and miss, so the chosen url becomes a tenant of this prefix.
  trees_->get(groups[group_of[chosen]].model).insert_chars(chars, workers[chosen]->url());
  return chosen;
}

}  // namespace korvane::policies
