#include "core/cluster/gossip_state.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/random.hpp"
#include "core/wall_clock.hpp"

namespace korvane::cluster {
namespace {

constexpr std::string_view kTarget = "korvane_actor::cluster::gossip";

bool is_failing(NodeStatus s) {
  return s == NodeStatus::PFail || s == NodeStatus::Fail || s == NodeStatus::Tombstone;
}

std::uint64_t silence(std::uint64_t now, std::uint64_t last_seen) { return now > last_seen ? now - last_seen : 0; }

template <class T>
std::vector<T> shuffled_prefix(std::vector<T> items, std::size_t n) {
  std::shuffle(items.begin(), items.end(), thread_rng());
  if (items.size() > n) items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
  return items;
}

// Gives the node a status decided here: a fresh epoch, and the contact time
// that a recovery must exceed.
void mark(ClusterState& state, NodeEntry& entry, NodeStatus status) {
  entry.node.status = status;
  entry.node.epoch = state.next_epoch();
  entry.marked_seen = entry.node.last_seen;
}

// The table of a new node: its own record alone, Online at epoch 0.
NodeTable own_table(NodeId local_node, SocketAddr local_addr) {
  const ClusterNode self{local_node, local_addr, NodeStatus::Online, 0, unix_millis()};
  NodeTable table;
  table.emplace(local_node, NodeEntry{self, self.last_seen});
  return table;
}

}  // namespace

std::uint64_t now_millis() { return unix_millis(); }

SocketAddr fix_addr(const SocketAddr& addr, const boost::asio::ip::address& peer_ip) {
  if (!addr.address().is_unspecified()) return addr;
  if (peer_ip.is_v4()) return SocketAddr(peer_ip, addr.port());
  // Flow information and scope id are not kept.
  return SocketAddr(boost::asio::ip::address_v6(peer_ip.to_v6().to_bytes()), addr.port());
}

// Whether two IPs are one host's, an IPv4 address and its IPv6-mapped form
// counting as one.
bool same_host(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  const auto plain = [](const boost::asio::ip::address& ip) -> boost::asio::ip::address {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    return ip;
  };
  return plain(a) == plain(b);
}

ClusterState::ClusterState(NodeId local_node, SocketAddr local_addr)
    : nodes(own_table(local_node, local_addr)), local_node_(local_node), local_addr_(local_addr) {}

runtime::Task<void> ClusterState::merge_node(ClusterNode node, SocketAddr peer) {
  if (node.node_id == local_node_) co_return;
  node.addr = fix_addr(node.addr, peer.address());
  // A contact time ahead of this node's clock (a peer whose clock runs fast)
  // counts as now: silence must start counting for it as for any other.
  node.last_seen = std::min(node.last_seen, now_millis());
  const NodeId id = node.node_id;
  bool tombstoned = false;
  {
    auto table = co_await nodes.write();
    auto it = table->find(id);
    if (it == table->end()) {
      if (node.status == NodeStatus::Fail || node.status == NodeStatus::Tombstone) {
        // Another member's word that a node has failed does not make it known
        // here: a node removed here stays removed until it speaks for itself.
        // Instances of it still heard of here go all the same.
        tombstoned = node.status == NodeStatus::Tombstone;
      } else {
        const std::uint64_t seen = node.last_seen;
        table->emplace(id, NodeEntry{std::move(node), seen});
        KLOG_DEBUG(kTarget, "Added new node from gossip", {"node_id", id});
      }
    } else {
      const ClusterNode& stored = it->second.node;
      const bool newer = node.epoch > stored.epoch || (node.epoch == stored.epoch && node.status > stored.status);
      // A failed node comes back only on news newer than its marking.
      const bool revives = is_failing(stored.status) && !is_failing(node.status);
      if (newer && !(revives && node.last_seen <= it->second.marked_seen)) {
        // Where a node listens is that node's own word: a record relayed by
        // another member keeps the address known here.
        if (!stored.addr.address().is_unspecified() && !same_host(peer.address(), stored.addr.address())) {
          node.addr = stored.addr;
        }
        tombstoned = node.status == NodeStatus::Tombstone && stored.status != NodeStatus::Tombstone;
        const std::uint64_t seen = node.last_seen;
        it->second = NodeEntry{std::move(node), seen};
      }
    }
  }
  // A node tombstoned elsewhere loses its instances here too.
  if (tombstoned) co_await forget_instances(id);
}

runtime::Task<void> ClusterState::forget_instances(NodeId node_id) {
  auto table = co_await named_actors.write();
  for (auto& [key, record] : *table) record.remove_instance(node_id);
  erase_if(*table, [](const auto& item) { return item.second.instance_nodes.empty() && item.second.instances.empty(); });
}

runtime::Task<void> ClusterState::touch_node(NodeId node_id, SocketAddr peer) {
  // A message that names the node but comes from another host is not contact
  // with it.
  co_await touch_from(node_id, peer, false);
}

runtime::Task<void> ClusterState::touch_answering_node(NodeId node_id, SocketAddr dialled) {
  // Only the node listening at the address dialled can have answered there;
  // an answer naming a node recorded elsewhere proves nothing of it.
  co_await touch_from(node_id, dialled, true);
}

runtime::Task<void> ClusterState::touch_from(NodeId node_id, SocketAddr from, bool whole_address) {
  if (node_id == local_node_) co_return;
  auto table = co_await nodes.write();
  auto it = table->find(node_id);
  if (it == table->end()) co_return;
  ClusterNode& node = it->second.node;
  if (!same_host(from.address(), node.addr.address())) co_return;
  if (whole_address && from.port() != node.addr.port()) co_return;
  // A message it sent before leaving and that came in late says nothing new.
  if (said_farewell(node)) co_return;
  node.last_seen = now_millis();
  if (!is_failing(node.status)) co_return;
  const NodeStatus old = node.status;
  node.status = NodeStatus::Online;
  node.epoch = next_epoch();
  KLOG_INFO(kTarget, "Node recovered from " + std::string(to_string(old)), {"node_id", node_id},
            {"old_status", to_string(old)});
}

runtime::Task<void> ClusterState::handle_failure(FailureInfo failure) {
  if (failure.node_id == local_node_) co_return;
  // Nodes report only suspicion and failure; any other status in a report is
  // no report at all.
  if (failure.status != NodeStatus::PFail && failure.status != NodeStatus::Fail) co_return;
  auto table = co_await nodes.write();
  auto it = table->find(failure.node_id);
  if (it == table->end()) co_return;
  NodeEntry& entry = it->second;
  if (failure.epoch < entry.node.epoch || failure.status <= entry.node.status) co_return;
  entry.node.status = failure.status;
  entry.node.epoch = failure.epoch;
  entry.marked_seen = entry.node.last_seen;
}

runtime::Task<std::vector<FailureInfo>> ClusterState::get_failures() const {
  std::vector<FailureInfo> failures;
  auto table = co_await nodes.read();
  for (const auto& [id, entry] : *table) {
    const auto status = entry.node.status;
    if (status == NodeStatus::PFail || status == NodeStatus::Fail) {
      failures.push_back(FailureInfo{id, status, entry.node.epoch, local_node_});
    }
  }
  co_return failures;
}

runtime::Task<std::vector<ClusterNode>> ClusterState::get_partial_view(std::size_t n) const {
  // This node is in contact with itself now: its own record goes out with the
  // present time, so that a peer that learns of it from this view does not
  // take it for silent since it started.
  const std::uint64_t now = now_millis();
  std::vector<ClusterNode> view;
  {
    auto table = co_await nodes.read();
    for (const auto& [id, entry] : *table) {
      if (entry.node.status == NodeStatus::Fail) continue;
      view.push_back(entry.node);
      if (id == local_node_) view.back().last_seen = now;
    }
  }
  co_return shuffled_prefix(std::move(view), n);
}

runtime::Task<std::vector<NamedActorInfo>> ClusterState::get_partial_named_actors(std::size_t n) const {
  auto table = co_await named_actors.read();
  co_return table->sample(n);
}

runtime::Task<std::vector<NamedActorInfo>> ClusterState::all_named_actors() const {
  std::vector<NamedActorInfo> records;
  auto table = co_await named_actors.read();
  records.reserve(table->size());
  for (const auto& [key, info] : *table) records.push_back(info);
  co_return records;
}

runtime::Task<std::vector<Disowned>> ClusterState::merge_named_actors(std::vector<NamedActorInfo> records,
                                                                      std::optional<ViewSender> sender) {
  // Instances of tombstoned nodes were cleared here; peers that have not yet
  // cleared them must not bring them back. The membership table is held
  // (before the directory, as the failure check holds them) so that no node
  // is tombstoned in between.
  std::vector<NodeId> tombstoned;
  std::optional<NodeId> speaker;
  auto members = co_await nodes.read();
  for (const auto& [id, entry] : *members) {
    if (entry.node.status == NodeStatus::Tombstone) tombstoned.push_back(id);
  }
  if (sender) {
    auto it = members->find(sender->node);
    if (it != members->end() && same_host(sender->addr.address(), it->second.node.addr.address())) {
      speaker = sender->node;
    }
  }
  std::vector<Disowned> disowned;
  auto table = co_await named_actors.write();
  for (auto& record : records) {
    const std::string key = record.path.as_str();
    for (const NodeId id : tombstoned) {
      record.instance_nodes.erase(id);
      record.instances.erase(id);
    }
    std::optional<ActorId> listed_actor;
    if (auto own = record.instances.find(local_node_); own != record.instances.end()) {
      listed_actor = own->second.actor_id;
      record.instances.erase(own);
    }
    const bool listed = record.instance_nodes.erase(local_node_) > 0 || listed_actor;
    auto it = table->find(key);
    if (listed) {
      const bool hosted = it != table->end() && it->second.instance_nodes.contains(local_node_);
      if (!hosted) disowned.push_back(Disowned{record.path, listed_actor});
    }
    drop_removed(record, key, speaker);
    if (record.instance_nodes.empty() && record.instances.empty()) continue;
    if (it != table->end()) {
      it->second.merge(record);
    } else {
      table->emplace(key, std::move(record));
    }
  }
  co_return disowned;
}

void ClusterState::drop_removed(NamedActorInfo& record, const std::string& key, std::optional<NodeId> speaker) {
  std::vector<NodeId> listed(record.instance_nodes.begin(), record.instance_nodes.end());
  for (const auto& [id, instance] : record.instances) {
    if (!record.instance_nodes.contains(id)) listed.push_back(id);
  }
  for (const NodeId id : listed) {
    std::optional<ActorId> actor;
    if (auto found = record.instances.find(id); found != record.instances.end()) actor = found->second.actor_id;
    const bool own_word = speaker == id;
    if (removed_.holds(key, id, actor, own_word)) {
      record.instance_nodes.erase(id);
      record.instances.erase(id);
    } else if (own_word) {
      removed_.restored(key, id, actor);
    }
  }
}

runtime::Task<void> ClusterState::add_named_instance(ActorPath path, NodeId node,
                                                    std::optional<NamedActorInstance> instance) {
  // A node's word that reaches this node after its farewell (sent before it,
  // while the farewell came round through the others) lists nothing. The
  // membership table is held, before the directory, so that the farewell
  // does not clear the node's instances in between.
  std::optional<runtime::RwLock<NodeTable>::ReadGuard> members;
  if (node != local_node_) {
    auto guard = co_await nodes.read();
    members.emplace(std::move(guard));
    auto it = (*members)->find(node);
    if (it != (*members)->end() && said_farewell(it->second.node)) co_return;
  }
  auto table = co_await named_actors.write();
  std::string key = path.as_str();
  if (node != local_node_) {
    std::optional<ActorId> actor;
    if (instance) actor = instance->actor_id;
    // A late copy of an instance known to be gone.
    if (removed_.holds(key, node, actor, true)) co_return;
    removed_.restored(key, node, actor);
  }
  auto it = table->find(key);
  if (it == table->end()) {
    if (instance) {
      table->emplace(std::move(key), NamedActorInfo::with_full_instance(std::move(path), std::move(*instance)));
    } else {
      table->emplace(std::move(key), NamedActorInfo::with_instance(std::move(path), node));
    }
    co_return;
  }
  NamedActorInfo& record = it->second;
  const bool added = record.instance_nodes.insert(node).second;
  if (instance) {
    record.instances.insert_or_assign(node, std::move(*instance));
    ++record.version;
  } else if (added) {
    ++record.version;
  }
}

runtime::Task<std::optional<ActorId>> ClusterState::remove_named_instance(const ActorPath& path, NodeId node,
                                                                          std::optional<ActorId> removed) {
  auto table = co_await named_actors.write();
  const std::string key = path.as_str();
  std::optional<ActorId> held;
  auto it = table->find(key);
  if (it != table->end()) {
    if (auto found = it->second.instances.find(node); found != it->second.instances.end()) {
      held = found->second.actor_id;
    }
    // An instance of another actor came after the one removed: sent before
    // its registration, the removal was overtaken by a copy of it.
    if (!removed || !held || held == removed) {
      it->second.remove_instance(node);
      if (it->second.instance_nodes.empty() && it->second.instances.empty()) table->erase(it);
    }
  }
  // Remembered also when the instance was not known here yet: a copy of it
  // may still be on its way.
  if (node != local_node_) removed_.remember(key, node, removed ? removed : held, now_millis());
  co_return held;
}

runtime::Task<std::optional<ActorId>> ClusterState::actor_of(const ActorPath& path, NodeId node) const {
  auto table = co_await named_actors.read();
  auto it = table->find(path.as_str());
  if (it == table->end()) co_return std::nullopt;
  auto found = it->second.instances.find(node);
  if (found == it->second.instances.end()) co_return std::nullopt;
  co_return found->second.actor_id;
}

runtime::Task<void> ClusterState::forget_removals_before(std::uint64_t cutoff) {
  auto table = co_await named_actors.write();
  removed_.forget_before(cutoff);
}

runtime::Task<std::size_t> ClusterState::removals_remembered() const {
  auto table = co_await named_actors.read();
  co_return removed_.size();
}

runtime::Task<bool> ClusterState::hosts(const ActorPath& path) const {
  auto table = co_await named_actors.read();
  auto it = table->find(path.as_str());
  co_return it != table->end() && it->second.instance_nodes.contains(local_node_);
}

runtime::Task<bool> ClusterState::unless_hosting(const ActorPath& path, const std::function<void()>& action) const {
  auto table = co_await named_actors.read();
  auto it = table->find(path.as_str());
  if (it != table->end() && it->second.instance_nodes.contains(local_node_)) co_return false;
  action();
  co_return true;
}

runtime::Task<void> ClusterState::check_failures(const FailureTimeouts& t, std::uint64_t now) {
  std::vector<NodeId> recover, to_pfail, to_fail, to_tombstone, to_remove;
  {
    auto table = co_await nodes.read();
    for (const auto& [id, entry] : *table) {
      if (id == local_node_) continue;
      const std::uint64_t quiet = silence(now, entry.node.last_seen);
      // Heard from since it was marked, and recently enough.
      const bool recoverable = quiet <= t.recovery_ms && entry.node.last_seen > entry.marked_seen;
      switch (entry.node.status) {
        case NodeStatus::Online:
          if (quiet > t.pfail_ms) to_pfail.push_back(id);
          break;
        case NodeStatus::PFail:
          if (quiet > t.fail_ms) to_fail.push_back(id);
          break;
        case NodeStatus::Fail:
          if (recoverable) {
            recover.push_back(id);
          } else if (quiet > t.tombstone_ms) {
            to_tombstone.push_back(id);
          }
          break;
        case NodeStatus::Tombstone:
          if (recoverable) {
            recover.push_back(id);
          } else if (quiet > t.removal_ms) {
            to_remove.push_back(id);
          }
          break;
        case NodeStatus::Handshake:
          break;
      }
    }
  }

  for (const NodeId id : recover) {
    auto table = co_await nodes.write();
    auto it = table->find(id);
    if (it == table->end() || !is_failing(it->second.node.status)) continue;
    const NodeStatus old = it->second.node.status;
    it->second.node.status = NodeStatus::Online;
    it->second.node.epoch = next_epoch();
    KLOG_INFO(kTarget, "Node recovered from " + std::string(to_string(old)) + " to Online", {"node_id", id},
              {"old_status", to_string(old)});
  }
  for (const NodeId id : to_pfail) {
    auto table = co_await nodes.write();
    auto it = table->find(id);
    if (it == table->end() || it->second.node.status != NodeStatus::Online) continue;
    mark(*this, it->second, NodeStatus::PFail);
    KLOG_DEBUG(kTarget, "Marked node as PFail", {"node_id", id},
               {"elapsed_ms", silence(now, it->second.node.last_seen)});
  }
  for (const NodeId id : to_fail) {
    auto table = co_await nodes.write();
    auto it = table->find(id);
    if (it == table->end() || it->second.node.status != NodeStatus::PFail) continue;
    mark(*this, it->second, NodeStatus::Fail);
    KLOG_WARN(kTarget, "Marked node as Fail (may be false positive in high-load scenarios)", {"node_id", id},
              {"elapsed_ms", silence(now, it->second.node.last_seen)});
  }
  if (!to_tombstone.empty()) {
    auto table = co_await nodes.write();
    auto named = co_await named_actors.write();
    for (const NodeId id : to_tombstone) {
      auto it = table->find(id);
      if (it == table->end() || it->second.node.status != NodeStatus::Fail) continue;
      mark(*this, it->second, NodeStatus::Tombstone);
      KLOG_INFO(kTarget, "Tombstoned failed node (named actors cleared, node info retained)", {"node_id", id});
      for (auto& [key, record] : *named) record.remove_instance(id);
    }
    erase_if(*named, [](const auto& item) {
      return item.second.instance_nodes.empty() && item.second.instances.empty();
    });
  }
  if (!to_remove.empty()) {
    auto table = co_await nodes.write();
    for (const NodeId id : to_remove) {
      auto it = table->find(id);
      if (it == table->end() || it->second.node.status != NodeStatus::Tombstone) continue;
      KLOG_INFO(kTarget, "Permanently removing tombstoned node after retention period", {"node_id", id});
      table->erase(it);
    }
  }
  // A removal is remembered as long as a tombstone is kept.
  if (now > t.removal_ms) co_await forget_removals_before(now - t.removal_ms);
}

runtime::Task<std::optional<MemberInfo>> ClusterState::member(NodeId node_id) const {
  auto table = co_await nodes.read();
  auto it = table->find(node_id);
  if (it == table->end()) co_return std::nullopt;
  co_return MemberInfo::from_cluster_node(it->second.node);
}

runtime::Task<std::vector<MemberInfo>> ClusterState::all_members() const {
  std::vector<MemberInfo> members;
  auto table = co_await nodes.read();
  members.reserve(table->size());
  for (const auto& [id, entry] : *table) members.push_back(MemberInfo::from_cluster_node(entry.node));
  co_return members;
}

runtime::Task<std::vector<MemberInfo>> ClusterState::alive_members() const {
  std::vector<MemberInfo> members;
  auto table = co_await nodes.read();
  for (const auto& [id, entry] : *table) {
    if (id != local_node_ && entry.node.status == NodeStatus::Online) {
      members.push_back(MemberInfo::from_cluster_node(entry.node));
    }
  }
  co_return members;
}

runtime::Task<std::size_t> ClusterState::node_count() const {
  auto table = co_await nodes.read();
  co_return table->size();
}

}  // namespace korvane::cluster
