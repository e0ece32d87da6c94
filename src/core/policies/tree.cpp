/*
 * Implements Tree as a radix tree keyed by each edge's first char32_t. insert_chars walks down,
 * splitting an edge where the new text diverges, and stamps the tenant with one time on every node
 * it passes. prefix_match_chars walks the same way, takes the newest tenant at the node reached
 * and refreshes that tenant up to the root. tenant_char_counts_ tracks characters per tenant, and
 * evict_tenant_by_size compares these counts against its limit. Parents own children through
 * shared_ptr, children point back by raw parent pointer, and each public operation holds mutex_.
 */
#include "core/policies/tree.hpp"

#include <chrono>
#include <cstring>
#include <deque>
#include <queue>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/wall_clock.hpp"
#include "core/policies/unicode.hpp"

namespace korvane::policies {
namespace {
constexpr std::string_view kTarget = "korvane_actor::policies::tree";
}

// Derives from enable_shared_from_this so eviction and removal can turn a raw parent link back
// into an owning pointer for their queues.
struct Tree::Node : std::enable_shared_from_this<Tree::Node> {
  // Each key equals the first character of that child's text, which is what lets a walk pick the
  // edge in one lookup.
  std::unordered_map<char32_t, std::shared_ptr<Node>> children;
  StringMap<u128> tenants;  // last access time by tenant
  std::u32string text;
  Node* parent = nullptr;  // back link, not owning; null for the root and for detached nodes

  bool records(std::string_view tenant) const { return tenants.find(tenant) != tenants.end(); }

  // The tenant is recorded here and by none of the children.
  bool has_leaf_tenant(std::string_view tenant) const {
    if (!records(tenant)) return false;
    for (const auto& [c, child] : children) {
      if (child->records(tenant)) return false;
    }
    return true;
  }

  // These are the tenants whose records end at this node, the only ones eviction and removal may
  // strip from it.
  std::vector<std::string> leaf_tenants() const {
    std::vector<std::string> out;
    for (const auto& [tenant, time] : tenants) {
      if (has_leaf_tenant(tenant)) out.push_back(tenant);
    }
    return out;
  }

  // Takes this node, now without children and tenants, out of its parent.
  // Returns the parent it had.
  Node* detach_if_empty() {
    Node* up = parent;
    // The root, nodes still holding children or tenants, and textless nodes stay in place. The
    // parent is returned either way so callers can keep climbing.
    if (up == nullptr || !children.empty() || !tenants.empty() || text.empty()) return up;
    auto it = up->children.find(text.front());
    // The node is erased only if the parent's slot still points to this very node.
    if (it != up->children.end() && it->second.get() == this) {
      up->children.erase(it);
      parent = nullptr;
    }
    return up;
  }
};

u128 system_clock_millis() { return unix_millis(); }

// The root has empty text and no parent.
Tree::Tree(TreeClock clock) : clock_(std::move(clock)), root_(std::make_shared<Node>()) {}

Tree::~Tree() {
  // Released without recursion: a tree can be as deep as its longest text.
  std::vector<std::shared_ptr<Node>> pending;
  pending.push_back(std::move(root_));
  while (!pending.empty()) {
    std::shared_ptr<Node> node = std::move(pending.back());
    pending.pop_back();
    // Children are moved out first, so when node is dropped at the end of the iteration its
    // destructor finds an empty map.
    for (auto& [c, child] : node->children) pending.push_back(std::move(child));
    node->children.clear();
  }
}

// An empty TreeClock falls back to the system clock.
u128 Tree::now() const { return clock_ ? clock_() : system_clock_millis(); }

void Tree::record(Node& node, std::string_view tenant, u128 time) {
  auto it = node.tenants.find(tenant);
  if (it != node.tenants.end()) {
    it->second = time;
  } else {
    node.tenants.emplace(std::string(tenant), time);
  }
}

std::u32string_view Tree::slice_by_chars(std::u32string_view text, std::size_t start, std::size_t end) {
  // For example, a 5-character text with start 2 and end 9 gives characters 2 to 4. Start 5 or end
  // 2 gives an empty view.
  if (start >= text.size() || end <= start) return {};
  return text.substr(start, end - start);
}

// Compares 16 characters at a time with memcmp, then one at a time. Texts agreeing on 20
// characters take one block plus 4 single steps and return 20.
std::size_t Tree::shared_prefix_count(std::u32string_view a, std::u32string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Whole blocks first: long shared prompts are the common case.
  constexpr std::size_t kBlock = 16;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock * sizeof(char32_t)) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

void Tree::insert(std::string_view text, std::string_view tenant) { insert_chars(decode_utf8(text), tenant); }

void Tree::insert_chars(std::u32string_view text, std::string_view tenant) {
  std::lock_guard lock(mutex_);
  const u128 t = now();
  // The root records every inserting tenant, so a text matching nothing still resolves to the most
  // recently active tenant.
  record(*root_, tenant, t);
  auto count_it = tenant_char_counts_.find(tenant);
  // A tenant's first insert starts its count at zero.
  if (count_it == tenant_char_counts_.end()) count_it = tenant_char_counts_.emplace(std::string(tenant), 0).first;
  std::size_t& count = count_it->second;

  Node* node = root_.get();
  std::size_t p = 0;
  while (p < text.size()) {
    const char32_t c = text[p];
    const std::u32string_view rest = text.substr(p);
    auto it = node->children.find(c);
    if (it == node->children.end()) {
      auto leaf = std::make_shared<Node>();
      leaf->text = std::u32string(rest);
      leaf->parent = node;
      // A new leaf holds the whole rest of the text, all of it new to this tenant.
      count += leaf->text.size();
      record(*leaf, tenant, t);
      node->children.emplace(c, std::move(leaf));
      return;
    }

    std::shared_ptr<Node> child = it->second;
    // s is at least 1 here, because the child was found by its first character c.
    const std::size_t s = shared_prefix_count(child->text, rest);
    Node* next = nullptr;
    std::size_t charged = 0;
    // The text diverges or ends inside the edge. For example, edge "hello" with rest "help" gives
    // s = 3: the middle node takes "hel" and the child shrinks to "lo".
    if (s < child->text.size()) {
      // Split the edge: a middle node takes the shared part.
      auto middle = std::make_shared<Node>();
      middle->text = child->text.substr(0, s);
      // The middle node copies the child's tenants, so every tenant that passed through the old
      // edge stays recorded on its shared part.
      middle->tenants = child->tenants;
      middle->parent = node;
      child->text.erase(0, s);
      child->parent = middle.get();
      middle->children.emplace(child->text.front(), child);
      it->second = middle;
      next = middle.get();
      charged = s;
    } else {
      next = child.get();
      charged = child->text.size();
    }
    // A tenant is charged only for nodes it did not already record, so inserting the same text
    // again leaves its count unchanged.
    if (!next->records(tenant)) count += charged;
    record(*next, tenant, t);
    // If rest ended inside the edge, p reaches text.size() and the loop exits at the middle node.
    p += s;
    node = next;
  }
}

std::pair<std::string, std::string> Tree::prefix_match(std::string_view text) {
  // matched_chars counts decoded characters, so the slice is taken on chars and re-encoded rather
  // than cut from the bytes.
  std::u32string chars = decode_utf8(text);
  PrefixMatch match = prefix_match_chars(chars);
  return {encode_utf8(slice_by_chars(chars, 0, match.matched_chars)), std::move(match.tenant)};
}

PrefixMatch Tree::prefix_match_chars(std::u32string_view text) {
  std::lock_guard lock(mutex_);
  Node* node = root_.get();
  std::size_t p = 0;
  while (p < text.size()) {
    auto it = node->children.find(text[p]);
    if (it == node->children.end()) break;
    Node* child = it->second.get();
    const std::size_t s = shared_prefix_count(child->text, text.substr(p));
    p += s;
    node = child;
    // On a partly matched edge the walk stops at that child, and the characters matched so far
    // still count in p.
    if (s != child->text.size()) break;
  }

  // The tenant stays kNoTenant only when the node reached records no tenant.
  PrefixMatch match{p, std::string(kNoTenant)};
  const u128* newest = nullptr;
  for (const auto& [tenant, time] : node->tenants) {
    // Only a strictly newer time replaces the choice, so among equal times the first in map
    // iteration order is kept.
    if (newest == nullptr || time > *newest) {
      newest = &time;
      match.tenant = tenant;
    }
  }
  if (match.tenant != kNoTenant) {
    const u128 t = now();
    // Refreshing the times from the reached node up through the parent links keeps that tenant's
    // path newest for eviction.
    for (Node* n = node; n != nullptr; n = n->parent) record(*n, match.tenant, t);
  }
  return match;
}

void Tree::evict_tenant_by_size(std::size_t max_size) {
  // Each Entry holds a shared_ptr, so a node stays alive while queued even after it is detached
  // from the tree.
  struct Entry {
    u128 timestamp;
    std::string tenant;
    std::shared_ptr<Node> node;
  };
  // Later turns priority_queue into a min-heap on timestamp, so the oldest leaf record comes out
  // first.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.timestamp > b.timestamp; }
  };

  std::lock_guard lock(mutex_);
  std::priority_queue<Entry, std::vector<Entry>, Later> heap;
  std::vector<std::shared_ptr<Node>> stack{root_};
  while (!stack.empty()) {
    std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    for (const auto& [c, child] : node->children) stack.push_back(child);
    // Only records that end at a node enter the heap; inner records wait until the tenant has left
    // all their children.
    for (std::string& tenant : node->leaf_tenants()) {
      const u128 time = node->tenants.find(tenant)->second;
      heap.push(Entry{time, std::move(tenant), node});
    }
  }

  KLOG_DEBUG(kTarget, fmt::format("Before eviction - tenant char counts: {}", debug_map(tenant_char_counts_)));

  while (!heap.empty()) {
    Entry entry = heap.top();
    heap.pop();
    auto count_it = tenant_char_counts_.find(entry.tenant);
    const std::size_t count = count_it == tenant_char_counts_.end() ? 0 : count_it->second;
    // Tenants within the limit are skipped, and their entries simply drain from the heap.
    if (count <= max_size) continue;

    Node& node = *entry.node;
    auto tenant_it = node.tenants.find(entry.tenant);
    if (tenant_it != node.tenants.end()) {
      const std::size_t length = node.text.size();
      // Subtracts this node's text length from the count, floored at zero.
      count_it->second = count > length ? count - length : 0;
      node.tenants.erase(tenant_it);
    }
    Node* parent = node.detach_if_empty();
    // With the tenant gone from the child, the parent may now be a leaf for it. It joins the heap
    // with its own timestamp, so trimming climbs toward the root while older leaves elsewhere
    // still go first.
    if (parent != nullptr && parent->has_leaf_tenant(entry.tenant)) {
      const u128 time = parent->tenants.find(entry.tenant)->second;
      heap.push(Entry{time, entry.tenant, parent->shared_from_this()});
    }
  }

  KLOG_DEBUG(kTarget, fmt::format("After eviction - tenant char counts: {}", debug_map(tenant_char_counts_)));
}

void Tree::remove_tenant(std::string_view tenant) {
  std::lock_guard lock(mutex_);
  std::deque<std::shared_ptr<Node>> queue;
  std::vector<std::shared_ptr<Node>> stack{root_};
  while (!stack.empty()) {
    std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    for (const auto& [c, child] : node->children) stack.push_back(child);
    // Removal starts from the nodes where the tenant ends; inner nodes are queued later, once
    // their last child for this tenant is cleared.
    if (node->has_leaf_tenant(tenant)) queue.push_back(std::move(node));
  }

  while (!queue.empty()) {
    std::shared_ptr<Node> node = std::move(queue.front());
    queue.pop_front();
    auto it = node->tenants.find(tenant);
    if (it != node->tenants.end()) node->tenants.erase(it);
    Node* parent = node->detach_if_empty();
    // Climbs the same way eviction does, one parent per cleared node.
    if (parent != nullptr && parent->has_leaf_tenant(tenant)) queue.push_back(parent->shared_from_this());
  }

  auto count_it = tenant_char_counts_.find(tenant);
  // The count entry is erased rather than zeroed, so get_used_size_per_tenant no longer lists the
  // tenant.
  if (count_it != tenant_char_counts_.end()) tenant_char_counts_.erase(count_it);
}

StringMap<std::size_t> Tree::get_used_size_per_tenant() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock.
  return tenant_char_counts_;
}

TreeNodeSnapshot Tree::snapshot() const {
  std::lock_guard lock(mutex_);
  TreeNodeSnapshot top;
  // Builds the snapshot without recursion. Each pending pair links a node to the snapshot slot it
  // fills.
  std::vector<std::pair<const Node*, TreeNodeSnapshot*>> pending{{root_.get(), &top}};
  while (!pending.empty()) {
    auto [node, out] = pending.back();
    pending.pop_back();
    out->text = encode_utf8(node->text);
    out->tenants.insert(node->tenants.begin(), node->tenants.end());
    // std::map orders the children by first character, so the output does not depend on hash
    // order.
    std::map<char32_t, const Node*> ordered;
    for (const auto& [c, child] : node->children) ordered.emplace(c, child.get());
    // children is sized before any pointer into it is taken, so the addresses kept in pending stay
    // valid.
    out->children.resize(ordered.size());
    std::size_t i = 0;
    for (const auto& [c, child] : ordered) pending.emplace_back(child, &out->children[i++]);
  }
  return top;
}

}  // namespace korvane::policies
