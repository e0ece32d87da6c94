// A character radix tree that remembers which texts were sent to which
// tenant (a worker url), so that a new text can go to the tenant that most
// recently saw the longest prefix of it.
//
// Each node holds a piece of text; the path from the root spells the texts
// inserted. Each node records, for every tenant whose texts pass through it,
// when that tenant last used it. The tree counts the characters it holds for
// each tenant and can trim a tenant's least recently used leaves when that
// count exceeds a limit. Lengths, positions and counts are in characters
// (Unicode scalar values), never bytes.
//
// Every operation takes the tree's own lock, so a tree may be used from
// several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/policies/policies.hpp"
#include "core/u128.hpp"

namespace korvane::policies {

// Milliseconds since the Unix epoch.
using TreeClock = std::function<u128()>;
// The system clock as milliseconds since the Unix epoch (0 before the epoch).
u128 system_clock_millis();

// What a prefix match found: how many characters of the text matched and the
// tenant that most recently used the node reached ("empty" when none did).
struct PrefixMatch {
  std::size_t matched_chars = 0;
  std::string tenant;
};

// A read-only copy of one node and everything below it, children ordered by
// their first character.
struct TreeNodeSnapshot {
  std::string text;
  std::map<std::string, u128> tenants;
  std::vector<TreeNodeSnapshot> children;
};

class Tree {
 public:
  static constexpr std::string_view kNoTenant = "empty";

  // `clock` defaults to the system clock.
  explicit Tree(TreeClock clock = {});
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Records that `text` was sent to `tenant`.
  void insert(std::string_view text, std::string_view tenant);
  void insert_chars(std::u32string_view text, std::string_view tenant);

  // The longest prefix of `text` held by the tree (a partly matched edge
  // counts) and the tenant that used the node reached most recently; that
  // tenant's access times are refreshed from that node up to the root.
  std::pair<std::string, std::string> prefix_match(std::string_view text);
  PrefixMatch prefix_match_chars(std::u32string_view text);

  // Trims every tenant holding more than `max_size` characters, least
  // recently used leaves first, until it holds at most `max_size`.
  void evict_tenant_by_size(std::size_t max_size);
  // Forgets `tenant` everywhere.
  void remove_tenant(std::string_view tenant);

  StringMap<std::size_t> get_used_size_per_tenant() const;
  TreeNodeSnapshot snapshot() const;

  // Characters [start, end) of `text`, clipped to the text.
  static std::u32string_view slice_by_chars(std::u32string_view text, std::size_t start, std::size_t end);
  static std::size_t shared_prefix_count(std::u32string_view a, std::u32string_view b);

 private:
  struct Node;

  u128 now() const;
  void record(Node& node, std::string_view tenant, u128 time);

  TreeClock clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Node> root_;
  StringMap<std::size_t> tenant_char_counts_;
};

}  // namespace korvane::policies
