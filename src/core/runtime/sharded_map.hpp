// A concurrent hash map split into shards, each behind its own reader-writer
// lock. Every operation holds one shard lock only for its own duration and never
// runs user code that could suspend under it; values that leave the map are
// handed back or destroyed after the lock is released. Sequences of operations
// are not atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane::runtime {

// Hash and equality that let text keys be looked up by std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<>, std::size_t Shards = 32>
class ShardedMap {
  static_assert(Shards >= 2 && (Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  // Read access to one stored value; keeps its shard read-locked while it lives.
  class ReadRef {
   public:
    const V& operator*() const noexcept { return *value_; }
    const V* operator->() const noexcept { return value_; }

   private:
    friend class ShardedMap;
    ReadRef(std::shared_lock<std::shared_mutex> lock, const V* value) : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const V* value_;
  };

  // Inserts or replaces; returns the value it replaced.
  std::optional<V> insert(K key, V value) {
    auto& shard = shard_for(key);
    std::optional<V> old;
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(std::move(key), std::move(value));
    if (!inserted) {
      old.emplace(std::move(it->second));
      it->second = std::move(value);
    }
    shard.note_size();
    lock.unlock();
    return old;
  }

  // Inserts only when the key is absent; true when it did.
  bool try_insert(K key, V value) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    const bool inserted = shard.map.try_emplace(std::move(key), std::move(value)).second;
    shard.note_size();
    return inserted;
  }

  // The value stored under the key; when there is none, stores make() first.
  // One write lock of the key's shard covers both steps.
  template <class F>
  V get_or_insert_with(const K& key, F&& make) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      it = shard.map.emplace(key, make()).first;
      shard.note_size();
    }
    return it->second;
  }

  template <class Q>
  std::optional<V> get(const Q& key) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  template <class Q>
  std::optional<ReadRef> read(const Q& key) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return ReadRef(std::move(lock), &it->second);
  }

  template <class Q>
  bool contains(const Q& key) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mu);
    return shard.map.find(key) != shard.map.end();
  }

  template <class Q>
  std::optional<std::pair<K, V>> remove(const Q& key) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    auto node = shard.map.extract(it);
    shard.note_size();
    lock.unlock();
    return std::pair<K, V>(std::move(node.key()), std::move(node.mapped()));
  }

  // Calls f(key, value) for every entry, one shard read-locked at a time, until
  // f returns false (when it returns bool).
  template <class F>
  void for_each(F&& f) const {
    for (auto& shard : shards_) {
      if (shard.empty()) continue;
      std::shared_lock lock(shard.mu);
      for (const auto& [key, value] : shard.map) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, const K&, const V&>, bool>) {
          if (!f(key, value)) return;
        } else {
          f(key, value);
        }
      }
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto& shard : shards_) {
      if (shard.empty()) continue;
      std::shared_lock lock(shard.mu);
      n += shard.map.size();
    }
    return n;
  }

  // Empties the map; the entries are destroyed after each shard is released.
  void clear() {
    for (auto& shard : shards_) {
      Map taken;
      {
        std::unique_lock lock(shard.mu);
        taken.swap(shard.map);
        shard.note_size();
      }
    }
  }

 private:
  using Map = std::unordered_map<K, V, Hash, Eq>;
  // Each shard on cache lines of its own, so that threads busy with different
  // shards do not slow each other down.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
    // The map's size as of its last change, readable without the lock: walks
    // over the whole map skip empty shards without touching their locks.
    std::atomic<std::size_t> size{0};

    // Under the write lock, after a change.
    void note_size() noexcept { size.store(map.size(), std::memory_order_release); }
    bool empty() const noexcept { return size.load(std::memory_order_acquire) == 0; }
  };

  template <class Q>
  Shard& shard_for(const Q& key) const {
    // Fibonacci hashing: the top bits pick the shard, so the buckets inside a
    // shard (chosen from the low bits) stay evenly used.
    const auto h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return shards_[static_cast<std::size_t>(h >> (64 - shard_bits()))];
  }

  static constexpr int shard_bits() {
    int bits = 0;
    while ((std::size_t{1} << bits) < Shards) ++bits;
    return bits;
  }

  mutable std::array<Shard, Shards> shards_;
};

}  // namespace korvane::runtime
